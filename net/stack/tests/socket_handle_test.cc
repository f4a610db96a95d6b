/*
 * Runs socket handles, and the collection that owns them, against real sockets on this machine,
 * and checks what a handle reports after each step of its life. Many tests take a listener and a
 * connected pair from the loopback helpers, act on one end and read the effect at the other.
 * Failures arrive in two ways that the tests keep apart: transfers and ConnectToRemote return
 * kSocketError and leave a number in the global stack, while binding, listening, accepting,
 * setting options and refreshing endpoints raise. Order matters: a handle is opened before it is
 * bound, and bound before its port can be given to a peer.
 */
#include "net/stack/socket_handle.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/stack/error_numbers.h"
#include "net/stack/exceptions.h"
#include "net/stack/tests/loopback.h"
#include "platform/exception.h"
#include "tests/support/blocked_thread.h"

namespace kestro {
namespace {

using testing::StackTest;

using SocketHandle = StackTest;

// The raw number, the flag and the lease have to agree that there is no socket. Endpoints are left
// out on purpose: they can outlive the socket, as after Close(false), so the callers check them
// where they matter.
void ExpectWithoutSocket(const TIdSocketHandle& handle) {
  EXPECT_EQ(handle.SocketHandle(), kInvalidSocket);
  EXPECT_FALSE(handle.Allocated());
  EXPECT_EQ(handle.Lease(), nullptr);
}

TEST_F(SocketHandle, ANewHandleHoldsNothing) {
  TIdSocketHandle handle;
  ExpectWithoutSocket(handle);
  EXPECT_EQ(handle.IP(), "");
  EXPECT_EQ(handle.Port(), 0);
  EXPECT_EQ(handle.RemoteIP(), "");
  EXPECT_EQ(handle.RemotePort(), 0);
  EXPECT_EQ(handle.Collection(), nullptr);
}

TEST_F(SocketHandle, CloseWithoutSocketChangesNothing) {
  for (bool clearLocal : {false, true}) {
    SCOPED_TRACE(clearLocal);
    TIdSocketHandle handle;
    handle.SetIP("10.0.0.1");
    handle.SetPort(8080);
    handle.SetRemote("10.0.0.2", 80);
    handle.Close(clearLocal);
    ExpectWithoutSocket(handle);
    EXPECT_EQ(handle.IP(), "10.0.0.1");
    EXPECT_EQ(handle.Port(), 8080);
    EXPECT_EQ(handle.RemoteIP(), "10.0.0.2");
    EXPECT_EQ(handle.RemotePort(), 80);
  }
}

// The flag decides about the local endpoint alone; the remote one is cleared in both rounds, since
// it described a connection that is gone.
TEST_F(SocketHandle, CloseKeepsOrClearsTheLocalEndpoint) {
  auto listener = testing::MakeListener();
  for (bool clearLocal : {false, true}) {
    SCOPED_TRACE(clearLocal);
    testing::ConnectedPair pair = testing::Connect(*listener);
    // Copied before the close, because the close may clear the very fields that the checks below
    // need for comparison.
    const std::string ip = pair.server->IP();
    const int port = pair.server->Port();
    ASSERT_EQ(ip, "127.0.0.1");
    pair.server->Close(clearLocal);
    ExpectWithoutSocket(*pair.server);
    EXPECT_EQ(pair.server->IP(), clearLocal ? "" : ip);
    EXPECT_EQ(pair.server->Port(), clearLocal ? 0 : port);
    EXPECT_EQ(pair.server->RemoteIP(), "");
    EXPECT_EQ(pair.server->RemotePort(), 0);
    // The remote end sees an orderly end of data.
    char byte = 0;
    EXPECT_EQ(pair.client->Receive(&byte, 1, 0), 0);
  }
}

// On an allocated handle OpenSocket behaves like a close that clears the local endpoint, followed
// by a fresh open. An address set before such a call is lost, so it has to be set again before
// binding.
TEST_F(SocketHandle, OpenSocketOnAnOpenHandleClosesTheOldSocketFirst) {
  auto listener = testing::MakeListener();
  testing::ConnectedPair pair = testing::Connect(*listener);
  // Holding the old lease also keeps its object alive, so the new lease can't land at the same
  // address and look equal by chance.
  const SocketLease old = pair.client->Lease();
  ASSERT_NE(pair.client->IP(), "");
  pair.client->OpenSocket();
  EXPECT_TRUE(pair.client->Allocated());
  EXPECT_NE(pair.client->Lease(), old);
  EXPECT_EQ(pair.client->IP(), "");
  EXPECT_EQ(pair.client->Port(), 0);
  char byte = 0;
  EXPECT_EQ(pair.server->Receive(&byte, 1, 0), 0);  // the old socket was shut down
}

// The counterpart of the test above: with no old socket to replace, an endpoint set beforehand
// survives the open and is ready for BindLocal.
TEST_F(SocketHandle, OpenSocketWithoutSocketKeepsTheEndpointToBind) {
  TIdSocketHandle handle;
  handle.SetIP("127.0.0.1");
  handle.SetPort(0);
  handle.OpenSocket();
  EXPECT_TRUE(handle.Allocated());
  EXPECT_NE(handle.SocketHandle(), kInvalidSocket);
  EXPECT_EQ(handle.IP(), "127.0.0.1");
  // Without close-on-exec, a program started from this process would inherit the descriptor and
  // could keep the port or connection in use after the handle closed it.
  EXPECT_TRUE(testing::CloseOnExec(handle.SocketHandle()));
}

TEST_F(SocketHandle, BindLocalReadsBackTheBoundEndpoint) {
  struct Case {
    const char* ip;
    const char* bound;
  };
  const Case cases[] = {{"", "0.0.0.0"}, {"127.0.0.1", "127.0.0.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    TIdSocketHandle handle;
    handle.OpenSocket();
    handle.SetIP(c.ip);
    handle.SetPort(0);
    handle.BindLocal();
    EXPECT_EQ(handle.IP(), c.bound);
    EXPECT_GT(handle.Port(), 0);
    // Binding a second socket to the port just chosen, now free again.
    const int port = handle.Port();
    handle.Close(false);
    handle.OpenSocket();
    handle.SetIP(c.ip);
    handle.SetPort(port);
    handle.BindLocal();
    EXPECT_EQ(handle.Port(), port);
  }
}

// A taken port arrives as EIdCouldNotBindSocket with a fixed text, whereas the unusable address in
// the next test arrives as EIdSocketError with a number. Callers that want to treat the two
// differently can do so by type.
TEST_F(SocketHandle, BindToATakenPortRaisesCouldNotBind) {
  const int one = 1;
  struct Case {
    const char* what;
    const char* ip;
    bool reuse;
  };
  // With address reuse on both, Linux still refuses a second listener on
  // the same port: what a server hits when its port is taken.
  const Case cases[] = {{"plain", "127.0.0.1", false},
                        {"two listeners, address reuse on", "", true},
                        {"two listeners on loopback, address reuse on", "127.0.0.1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TIdSocketHandle first;
    first.OpenSocket();
    // The option must be in place before the bind, since that is when the kernel looks at it.
    if (c.reuse) first.SetOption(kLevelSocket, kOptionReuseAddr, &one, sizeof one);
    first.SetIP(c.ip);
    // No port was set, so it is still 0 and the system picks one; second then asks for that same
    // port through first.Port().
    first.BindLocal();
    // The reuse cases depend on this line. Linux lets two sockets that both have address reuse
    // share a port as long as neither listens, so without it the second bind would succeed.
    first.StartListening(5);

    TIdSocketHandle second;
    second.OpenSocket();
    if (c.reuse) second.SetOption(kLevelSocket, kOptionReuseAddr, &one, sizeof one);
    second.SetIP(c.ip);
    second.SetPort(first.Port());
    try {
      second.BindLocal();
      ADD_FAILURE() << "bound";
    } catch (const EIdCouldNotBindSocket& e) {
      EXPECT_EQ(e.Message(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_TRUE(second.Allocated());  // the caller closes it
  }
}

TEST_F(SocketHandle, BindToANonLocalAddressRaisesASocketError) {
  std::ifstream nonlocal("/proc/sys/net/ipv4/ip_nonlocal_bind");
  int allowed = 0;
  // With this setting on, Linux binds addresses that no interface has, and the expected failure
  // would not come. If the file can't be read, the extraction fails and the test simply goes on.
  if (nonlocal >> allowed && allowed != 0) GTEST_SKIP() << "this machine binds any address";
  TIdSocketHandle handle;
  handle.OpenSocket();
  handle.SetIP("192.0.2.1");  // a documentation address: bind sends nothing
  try {
    handle.BindLocal();
    ADD_FAILURE() << "bound";
  } catch (const EIdSocketError& e) {
    // The number is in the Winsock style, 10049, where Linux itself reports errno 99, so the stack
    // has translated it before raising.
    EXPECT_EQ(e.ErrorNumber(), kErrAddrNotAvail);
    EXPECT_EQ(e.Message(), "Socket Error # 10049\r\nCannot assign requested address.");
  }
  EXPECT_TRUE(handle.Allocated());
}

TEST_F(SocketHandle, AcceptFillsBothEndpoints) {
  auto listener = testing::MakeListener("");  // all local addresses
  ASSERT_EQ(listener->IP(), "0.0.0.0");
  TIdSocketHandle client;
  client.OpenSocket();
  client.SetRemote("127.0.0.1", listener->Port());
  // One thread can connect first and accept later, because the kernel completes the handshake and
  // queues the connection on the listening socket.
  ASSERT_EQ(client.ConnectToRemote(kAddressFamilyInet), 0);
  EXPECT_EQ(client.IP(), "127.0.0.1");
  EXPECT_GT(client.Port(), 0);
  EXPECT_EQ(client.RemoteIP(), "127.0.0.1");
  EXPECT_EQ(client.RemotePort(), listener->Port());

  // The first round takes the connection queued above. The second has to make its own, or its
  // accept would find an empty queue and block for good.
  for (bool byHandle : {true, false}) {
    SCOPED_TRACE(byHandle);
    TIdSocketHandle accepted;
    if (byHandle) {
      accepted.AcceptFrom(*listener);
    } else {
      TIdSocketHandle again;
      again.OpenSocket();
      again.SetRemote("127.0.0.1", listener->Port());
      ASSERT_EQ(again.ConnectToRemote(kAddressFamilyInet), 0);
      accepted.AcceptFrom(listener->SocketHandle());
      // Compared inside the branch because again goes out of scope at its end; the other round
      // compares with client instead.
      EXPECT_EQ(accepted.RemotePort(), again.Port());
    }
    EXPECT_TRUE(accepted.Allocated());
    EXPECT_EQ(accepted.IP(), "127.0.0.1");  // where it arrived, not 0.0.0.0
    EXPECT_EQ(accepted.Port(), listener->Port());
    EXPECT_EQ(accepted.RemoteIP(), "127.0.0.1");
    if (byHandle) {
      EXPECT_EQ(accepted.RemotePort(), client.Port());
    }
    EXPECT_TRUE(testing::CloseOnExec(accepted.SocketHandle()));
  }
}

// AcceptFrom raises on failure, and the accepting handle must come out as empty as it went in, so
// that a caller can use it for another try.
TEST_F(SocketHandle, FailedAcceptLeavesTheHandleWithoutSocket) {
  TIdSocketHandle notListening;
  notListening.OpenSocket();
  // Not opened, so it passes an invalid socket and yields kErrNotSocket, while the open but
  // non-listening socket above yields kErrInvalid.
  TIdSocketHandle closedListener;
  struct Case {
    const char* what;
    const TIdSocketHandle& from;
    int number;
  };
  const Case cases[] = {{"a socket that does not listen", notListening, kErrInvalid},
                        {"a handle without socket", closedListener, kErrNotSocket}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TIdSocketHandle accepted;
    try {
      accepted.AcceptFrom(c.from);
      ADD_FAILURE() << "accepted";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.ErrorNumber(), c.number);
    }
    ExpectWithoutSocket(accepted);
  }
}

// A refused connection is reported by the return value, not by an exception, and the reason has to
// be fetched from the stack. The remote endpoint stays set, so a caller can still tell which
// address refused.
TEST_F(SocketHandle, ConnectRefusedReturnsMinusOneAndKeepsTheRemote) {
  TIdSocketHandle holder;  // holds a port where nothing listens
  holder.OpenSocket();
  holder.SetIP("127.0.0.1");
  holder.BindLocal();

  TIdSocketHandle client;
  client.OpenSocket();
  client.SetRemote("127.0.0.1", holder.Port());
  EXPECT_EQ(client.ConnectToRemote(kAddressFamilyInet), kSocketError);
  EXPECT_EQ(GlobalStack()->LastErrorNumber(), kErrConnRefused);
  EXPECT_EQ(client.RemoteIP(), "127.0.0.1");
  EXPECT_EQ(client.RemotePort(), holder.Port());
  EXPECT_TRUE(client.Allocated());  // the caller closes it
}

TEST_F(SocketHandle, WaitReadable) {
  auto listener = testing::MakeListener();
  testing::ConnectedPair pair = testing::Connect(*listener);
  // A wait of zero polls and comes back at once; nothing was sent yet, so the answer is false.
  EXPECT_FALSE(pair.server->WaitReadable(0));
  ASSERT_EQ(pair.client->Transmit("abc", 3, 0), 3);
  // Waiting without a limit keeps the test independent of how long the bytes take to cross
  // loopback.
  EXPECT_TRUE(pair.server->WaitReadable(InfiniteWait));
  char buffer[8] = {};
  EXPECT_EQ(pair.server->Receive(buffer, sizeof buffer, 0), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");

  pair.client->Close(true);
  // An orderly end counts as readable too: the wait says true and Receive then returns 0. A caller
  // must not take true as a promise of data.
  EXPECT_TRUE(pair.server->WaitReadable(InfiniteWait));
  EXPECT_EQ(pair.server->Receive(buffer, sizeof buffer, 0), 0);
}

// The missing socket is reported by an exception, since a plain false would look like a wait that
// ran out of time.
TEST_F(SocketHandle, WaitReadableWithoutSocketRaisesAtOnce) {
  TIdSocketHandle handle;
  // InfiniteWait: a handle that waited would never come back.
  const bool raised = testing::Bounded("WaitReadable", [&] {
    try {
      handle.WaitReadable(InfiniteWait);
    } catch (const EIdConnClosedGracefully& e) {
      return e.Message() == "Connection Closed Gracefully.";
    }
    // Reached when the wait returned without raising, which counts as a failure just like a wrong
    // message.
    return false;
  });
  EXPECT_TRUE(raised);
}

// Pins down which calls return kSocketError and which raise when there is no socket. Moving a call
// from one group to the other would break callers that check just one of the two.
TEST_F(SocketHandle, CallsOnAHandleWithoutSocketFailAsOnANonSocket) {
  TIdSocketHandle handle;
  char buffer[4] = {};
  std::string ip;
  int port = 0;
  EXPECT_EQ(handle.Receive(buffer, sizeof buffer, 0), kSocketError);
  EXPECT_EQ(GlobalStack()->LastErrorNumber(), kErrNotSocket);
  EXPECT_EQ(handle.Transmit(buffer, sizeof buffer, 0), kSocketError);
  EXPECT_EQ(GlobalStack()->LastErrorNumber(), kErrNotSocket);
  EXPECT_EQ(handle.ReceiveDatagram(buffer, sizeof buffer, 0, ip, port), kSocketError);
  EXPECT_EQ(handle.ConnectToRemote(kAddressFamilyInet), kSocketError);
  EXPECT_EQ(GlobalStack()->LastErrorNumber(), kErrNotSocket);

  const int one = 1;
  // Yields false both when the call raises nothing and when it raises another number. An exception
  // of an unrelated type is not caught here and fails the test by itself.
  auto raisesNotSocket = [](auto call) {
    try {
      call();
    } catch (const EIdSocketError& e) {
      return e.ErrorNumber() == kErrNotSocket;
    }
    return false;
  };
  EXPECT_TRUE(raisesNotSocket([&] { handle.BindLocal(); }));
  EXPECT_TRUE(raisesNotSocket([&] { handle.StartListening(5); }));
  EXPECT_TRUE(raisesNotSocket([&] { handle.SetOption(kLevelSocket, kOptionReuseAddr, &one, 4); }));
  EXPECT_TRUE(raisesNotSocket([&] { handle.RefreshLocal(); }));
  EXPECT_TRUE(raisesNotSocket([&] { handle.RefreshRemote(); }));
}

TEST_F(SocketHandle, OptionsAndEndpointFailuresRaise) {
  TIdSocketHandle handle;
  handle.OpenSocket();
  const int one = 1;
  // Two options that must work come first, so the failure below can be put down to the unknown
  // option 9999 and not to the socket.
  handle.SetOption(kLevelSocket, kOptionReuseAddr, &one, sizeof one);
  handle.SetOption(kLevelTcp, kOptionNoDelay, &one, sizeof one);
  try {
    handle.SetOption(kLevelSocket, 9999, &one, sizeof one);
    ADD_FAILURE() << "set";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), kErrNoProtoOpt);
  }
  try {
    // Open but without a peer: the system answers kErrNotConn, unlike kErrNotSocket for a handle
    // that has no socket.
    handle.RefreshRemote();
    ADD_FAILURE() << "told a peer";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), kErrNotConn);
  }
}

// The probes follow every idle/6 s, never more often than once a second,
// and six of them decide. An idle time the system refuses raises.
TEST_F(SocketHandle, KeepAliveSetsIdleIntervalAndProbes) {
  // Whole-number division with a floor of 1: 60/6 gives 10, 7/6 gives 1, 5/6 gives 0 and is raised
  // to 1, and 32767/6 gives 5461.
  const struct {
    int idle;
    int interval;
  } cases[] = {{60, 10}, {1, 1}, {5, 1}, {7, 1}, {600, 100}, {32767, 5461}};
  for (const auto& c : cases) {
    TIdSocketHandle handle;
    handle.OpenSocket();
    handle.SetKeepAlive(c.idle);
    // Asks the kernel directly, so the test sees what took effect and not what the handle was
    // told. The value starts at -1, which matches none of the expected numbers, so a failed query
    // can't pass.
    const auto option = [&](int level, int name) {
      int value = -1;
      socklen_t length = sizeof value;
      ::getsockopt(handle.SocketHandle(), level, name, &value, &length);
      return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1) << c.idle;
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), c.interval) << c.idle;
    // With six probes a silent peer is given up after about twice the idle time: for 60 that is 60
    // + 6 * 10 = 120 seconds.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 6) << c.idle;
  }
  TIdSocketHandle handle;
  handle.OpenSocket();
  // Linux takes at most 32767 seconds as TCP_KEEPIDLE, so this is the first value it refuses;
  // 32767 itself is in the table above.
  EXPECT_THROW(handle.SetKeepAlive(32768), EIdSocketError);
  TIdSocketHandle empty;
  EXPECT_THROW(empty.SetKeepAlive(60), EIdSocketError);
}

TEST_F(SocketHandle, ReceiveDatagram) {
  TIdSocketHandle receiver;
  TIdSocketHandle sender;
  receiver.OpenSocket(SOCK_DGRAM, 0);
  sender.OpenSocket(SOCK_DGRAM, 0);
  receiver.SetIP("127.0.0.1");
  sender.SetIP("127.0.0.1");
  receiver.BindLocal();
  // The sender is bound as well so that its port is known before it sends. The send below goes
  // through the raw socket, and the handle would not learn of a port assigned at that moment.
  sender.BindLocal();
  ASSERT_EQ(
      GlobalStack()->SockSendTo(sender.SocketHandle(), "ping", 4, 0, "127.0.0.1", receiver.Port()),
      4);
  char buffer[8] = {};
  std::string ip;
  int port = 0;
  // The result is the size of the datagram, 4, and not that of the buffer, 8; the sender's address
  // comes back through ip and port.
  EXPECT_EQ(receiver.ReceiveDatagram(buffer, sizeof buffer, 0, ip, port), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, sender.Port());
}

// ClearState drops the handle's hold on the socket without ending the connection, which sets it
// apart from Close.
TEST_F(SocketHandle, ClearStateForgetsWithoutShuttingDown) {
  auto listener = testing::MakeListener();
  testing::ConnectedPair pair = testing::Connect(*listener);
  // This lease is what keeps the connection reachable: the handle gives up its own below, and the
  // later receive goes through kept->Fd().
  const SocketLease kept = pair.server->Lease();
  pair.server->ClearState(false);
  ExpectWithoutSocket(*pair.server);
  EXPECT_EQ(pair.server->IP(), "127.0.0.1");
  EXPECT_EQ(pair.server->RemoteIP(), "");
  // Not shut down: the connection still carries data.
  ASSERT_EQ(pair.client->Transmit("z", 1, 0), 1);
  char byte = 0;
  EXPECT_EQ(GlobalStack()->SockRecv(kept->Fd(), &byte, 1, 0), 1);
  // The handle has no socket by now, yet the local endpoint is still cleared. Close(true) in the
  // same state would leave it alone.
  pair.server->ClearState(true);
  EXPECT_EQ(pair.server->IP(), "");
  EXPECT_EQ(pair.server->Port(), 0);
}

TEST_F(SocketHandle, CopyFromTakesEndpointsNotTheSocket) {
  auto listener = testing::MakeListener();
  testing::ConnectedPair pair = testing::Connect(*listener);
  TIdSocketHandle copy;
  copy.CopyFrom(*pair.server);
  ExpectWithoutSocket(copy);
  EXPECT_EQ(copy.IP(), pair.server->IP());
  EXPECT_EQ(copy.Port(), pair.server->Port());
  EXPECT_EQ(copy.RemoteIP(), pair.server->RemoteIP());
  EXPECT_EQ(copy.RemotePort(), pair.server->RemotePort());
  // Copying a handle onto itself must not lose anything; an implementation that cleared the target
  // first would then read its own emptied fields.
  copy.CopyFrom(copy);
  EXPECT_EQ(copy.Port(), pair.server->Port());
}

// A close from a second thread has to wake a call asleep on the same handle, and the call has to
// end in a way its caller can recognise. The main body runs the blocking call while closer waits
// until it sleeps and then closes the handle.
TEST_F(SocketHandle, ABlockedCallEndsWhenAnotherThreadCloses) {
  struct Case {
    const char* what;
    // Blocks on the handle until it is closed; true when the way it ended
    // is one a caller can tell from a live connection.
    bool (*block)(TIdSocketHandle& handle);
    // Picks the target: the listener when true, the server end of the pair when false.
    bool listening;
    std::initializer_list<long> calls;  // where the call sleeps until the close
  };
  const Case cases[] = {
      {"WaitReadable on a listening socket",
       [](TIdSocketHandle& h) { return h.WaitReadable(InfiniteWait); }, true, testing::kWaitCalls},
      {"WaitReadable on a connection",
       [](TIdSocketHandle& h) { return h.WaitReadable(InfiniteWait); }, false, testing::kWaitCalls},
      {"Receive",
       [](TIdSocketHandle& h) {
         char byte = 0;
         const int n = h.Receive(&byte, 1, 0);
         // Two endings are accepted: 0 for an orderly end, and the number that an empty handle
         // reports.
         return n == 0 || (n == kSocketError && GlobalStack()->LastErrorNumber() == kErrNotSocket);
       },
       false, testing::kReceiveCalls},
      {"Transmit to a peer that does not read",
       [](TIdSocketHandle& h) {
         // Chunks of 65536 bytes soon fill the socket buffers, as the peer reads nothing, and then
         // Transmit goes to sleep. A partial send is greater than 0 and just leads to the next
         // round.
         const std::vector<char> chunk(1 << 16, 'x');
         for (;;) {
           const int n = h.Transmit(chunk.data(), static_cast<int>(chunk.size()), 0);
           if (n > 0) continue;
           const int number = GlobalStack()->LastErrorNumber();
           return n == kSocketError && (number == kErrShutdown || number == kErrNotSocket);
         }
       },
       false, testing::kSendCalls},
      {"AcceptFrom",
       [](TIdSocketHandle& h) {
         TIdSocketHandle accepted;
         try {
           accepted.AcceptFrom(h);
         } catch (const EIdSocketError&) {
           return !accepted.Allocated();
         }
         return false;
       },
       true, testing::kAcceptCalls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto listener = testing::MakeListener();
    testing::ConnectedPair pair = testing::Connect(*listener);
    // Both targets are idle at this point: the pair's connection is already off the listener's
    // queue and the client sends nothing, so reads, waits and accepts really block.
    TIdSocketHandle& target = c.listening ? *listener : *pair.server;
    testing::BlockingThread blocking;
    std::thread closer([&] {
      // Closing before the call sleeps would merely test a handle that is already closed, so the
      // closer first waits to see the thread in one of the listed calls.
      EXPECT_TRUE(blocking.WaitUntilBlockedIn(c.calls)) << "the call never blocked";
      target.Close(true);
    });
    EXPECT_TRUE(testing::Bounded(c.what, [&] {
      // Called inside the lambda because it has to run on the very thread that is about to block.
      blocking.Mark();
      return c.block(target);
    }));
    // The closer uses blocking and target by reference, so it must finish before they are
    // inspected or go out of scope.
    closer.join();
    ExpectWithoutSocket(target);
  }
}

using SocketHandles = StackTest;

// The default port is copied into a binding when it is added. Changing it from 8080 to 9090
// affects the second binding and leaves the first at 8080.
TEST_F(SocketHandles, AddBindingTakesTheDefaultPort) {
  TIdSocketHandles bindings;
  EXPECT_EQ(bindings.DefaultPort(), 0);
  bindings.SetDefaultPort(8080);
  TIdSocketHandle& first = bindings.AddBinding();
  EXPECT_EQ(first.Port(), 8080);
  EXPECT_EQ(first.IP(), "");
  EXPECT_EQ(first.Collection(), &bindings);
  ExpectWithoutSocket(first);
  bindings.SetDefaultPort(9090);
  TIdSocketHandle& second = bindings.AddBinding();
  EXPECT_EQ(bindings.Count(), 2);
  // The reference from the first AddBinding must still be good after the second, so handles have
  // to keep their addresses while the list grows.
  EXPECT_EQ(&bindings.BindingAt(0), &first);
  EXPECT_EQ(&bindings.BindingAt(1), &second);
  EXPECT_EQ(second.Port(), 9090);
  EXPECT_EQ(first.Port(), 8080);
}

TEST_F(SocketHandles, BindingAtOutsideTheListRaisesListError) {
  TIdSocketHandles bindings;
  bindings.AddBinding();
  struct Case {
    int index;
    const char* message;
  };
  // The list holds one binding, so 0 is its sole valid index and 1 is the first one past the end.
  const Case cases[] = {{1, "List index out of bounds (1)"},
                        {-1, "List index out of bounds (-1)"},
                        {100, "List index out of bounds (100)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    try {
      bindings.BindingAt(c.index);
      ADD_FAILURE() << "no error";
    } catch (const EListError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  TIdSocketHandles empty;
  EXPECT_THROW(empty.BindingAt(empty.Count()), EListError);
}

TEST_F(SocketHandles, DestroyingTheCollectionClosesEveryHandle) {
  std::vector<int> ports;
  std::vector<SocketLease> leases;
  {
    TIdSocketHandles bindings;
    for (int i = 0; i < 3; ++i) {
      TIdSocketHandle& binding = bindings.AddBinding();
      binding.OpenSocket();
      binding.SetIP("127.0.0.1");
      binding.BindLocal();
      binding.StartListening(5);
      ports.push_back(binding.Port());
    }
    // A lease held outside the collection lets the test count the owners once the collection is
    // gone.
    leases.push_back(bindings.BindingAt(1).Lease());
  }
  EXPECT_EQ(leases[0].use_count(), 1);  // the collection let go of it
  for (int port : ports) {
    SCOPED_TRACE(port);
    TIdSocketHandle client;
    client.OpenSocket();
    client.SetRemote("127.0.0.1", port);
    // This holds for the middle port too, although its lease is still kept in leases: destroying
    // the collection closes the sockets and doesn't just drop its references to them.
    EXPECT_EQ(client.ConnectToRemote(kAddressFamilyInet), kSocketError);
    EXPECT_EQ(GlobalStack()->LastErrorNumber(), kErrConnRefused);
  }
}

// Assign replaces what was there, so three bindings become two. The port 1000 was taken from the
// source's default when its first binding was added, and the copied handles belong to copy, not to
// source.
TEST_F(SocketHandles, AssignCopiesEndpoints) {
  TIdSocketHandles source;
  source.SetDefaultPort(1000);
  source.AddBinding().SetIP("127.0.0.1");
  source.AddBinding().SetPort(2000);
  TIdSocketHandles copy;
  copy.AddBinding();
  copy.AddBinding();
  copy.AddBinding();
  copy.Assign(source);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy.BindingAt(0).IP(), "127.0.0.1");
  EXPECT_EQ(copy.BindingAt(0).Port(), 1000);
  EXPECT_EQ(copy.BindingAt(1).Port(), 2000);
  EXPECT_EQ(copy.BindingAt(0).Collection(), &copy);
}

}  // namespace
}  // namespace kestro
