#include "net/conn/tcp_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "net/conn/tests/loopback.h"
#include "net/stack/error_numbers.h"
#include "net/stack/exceptions.h"

namespace kestro {
namespace {

using testing::EventLog;
using testing::Listener;

// A port on 127.0.0.1 on which nothing listens: bound, then released.
int ClosedPort() {
  ScopedStackUse stack;
  // Declared after the stack use, so it is destroyed before it. The port is read while the probe
  // is still bound, and the caller gets a number that was free a moment ago, not a reservation.
  TIdSocketHandle probe;
  probe.OpenSocket();
  probe.SetIP("127.0.0.1");
  probe.BindLocal();
  return probe.Port();
}

// An address literal goes straight to stConnecting, while a name reports stResolving first.
// "LocalHost" shows that the status text repeats the host as the caller spelled it, although it
// resolves to the same 127.0.0.1.
TEST(Client, StatusSequenceDependsOnHowTheHostIsWritten) {
  Listener listener;
  struct Case {
    const char* host;
    std::vector<std::pair<TIdStatus, std::string>> expected;
  };
  const Case cases[] = {
      {"127.0.0.1",
       {{TIdStatus::stConnecting, "Connecting to 127.0.0.1."},
        {TIdStatus::stConnected, "Connected."}}},
      {"localhost",
       {{TIdStatus::stResolving, "Resolving hostname localhost."},
        {TIdStatus::stConnecting, "Connecting to 127.0.0.1."},
        {TIdStatus::stConnected, "Connected."}}},
      {"LocalHost",
       {{TIdStatus::stResolving, "Resolving hostname LocalHost."},
        {TIdStatus::stConnecting, "Connecting to 127.0.0.1."},
        {TIdStatus::stConnected, "Connected."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    TIdTCPClient client(nullptr);
    EventLog log;
    log.Attach(client);
    int connected = 0;
    // Counts calls, so that a notice raised twice fails the test as surely as a missing one.
    client.OnConnected = [&](TIdTCPClient&) { ++connected; };
    client.Host = c.host;
    client.Port = listener.Port();
    client.ConnectToHost();
    EXPECT_EQ(log.statuses, c.expected);
    EXPECT_EQ(connected, 1);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(client.Binding().RemoteIP(), "127.0.0.1");
    EXPECT_EQ(client.Binding().RemotePort(), listener.Port());
    EXPECT_NE(client.Binding().Port(), 0) << "bound to a port the system chose";
    auto accepted = listener.Accept();
    // The client's local port is the listener's remote port only if both ends belong to one
    // connection. Accepting here also empties the queue before the next case connects.
    EXPECT_EQ(accepted->Binding().RemotePort(), client.Binding().Port());
  }
}

TEST(Client, RefusedConnectEndsClosedWithOneNotice) {
  const int port = ClosedPort();
  ScopedStackUse stack;
  TIdTCPClient client(nullptr);
  EventLog log;
  log.Attach(client);
  client.Host = "127.0.0.1";
  client.Port = port;
  try {
    client.ConnectToHost();
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    // The number is the Winsock one, 10061, and not the errno a Unix system gives for a refused
    // connect; the message text carries it too.
    EXPECT_EQ(e.ErrorNumber(), kErrConnRefused);
    EXPECT_EQ(e.Message(), "Socket Error # 10061\r\nConnection refused.");
  }
  // A connect that never succeeded still gives one disconnect notice, after the stDisconnecting
  // and stDisconnected statuses.
  EXPECT_EQ(log.disconnected, 1);
  EXPECT_EQ(log.Kinds(),
            (std::vector<TIdStatus>{TIdStatus::stConnecting, TIdStatus::stDisconnecting,
                                    TIdStatus::stDisconnected}));
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(client.PeerClosed());
}

// A remote whose accept queue is full drops the connect's SYN, so the
// connect would wait in retries for minutes: the time-out ends it as timed
// out, with the socket closed. A time-out of 0 leaves the wait to the
// system, which the connect that follows shows by succeeding once the
// queue has room.
TEST(Client, ConnectTimeoutEndsAConnectThatIsNotAnswered) {
  ScopedStackUse stack;
  const int remote = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, so the system picks one; getsockname then writes it back
  // into the same structure for the filler and the client to use.
  ASSERT_EQ(::bind(remote, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // On Linux a backlog of 0 still admits one connection. The filler takes that place: its
  // handshake completes without an accept, and it stays queued until the test accepts it.
  ASSERT_EQ(::listen(remote, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(remote, reinterpret_cast<sockaddr*>(&address), &length);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  TIdTCPClient client(nullptr);
  client.Host = "127.0.0.1";
  client.Port = ntohs(address.sin_port);
  client.ConnectTimeout = 300;
  try {
    client.ConnectToHost();
    FAIL() << "connected past a full accept queue";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), kErrTimedOut);
  }
  // The same client object connects again below, so the timed-out attempt must have given up its
  // socket.
  EXPECT_FALSE(client.Binding().Allocated());

  ::close(::accept(remote, nullptr, nullptr));  // the filler leaves the queue
  client.ConnectTimeout = 0;
  client.ConnectToHost();
  EXPECT_TRUE(client.IsConnected());
  ::close(filler);
  ::close(remote);
}

TEST(Client, UnresolvableHostFailsAfterTheResolvingStatus) {
  ScopedStackUse stack;
  TIdTCPClient client(nullptr);
  EventLog log;
  log.Attach(client);
  client.Host = "no..such.host";  // refused by the resolver without a query
  client.Port = 80;
  EXPECT_THROW(client.ConnectToHost(), EIdSocketError);
  // There is no stConnecting: the failure comes before there is an address to try.
  EXPECT_EQ(log.Kinds(), (std::vector<TIdStatus>{TIdStatus::stResolving, TIdStatus::stDisconnecting,
                                                 TIdStatus::stDisconnected}));
  EXPECT_EQ(log.disconnected, 1);
  EXPECT_FALSE(client.IsConnected());
}

TEST(Client, ConnectingTwiceLeavesTheConnectionIntact) {
  Listener listener;
  TIdTCPClient client(nullptr);
  client.Host = "127.0.0.1";
  client.Port = listener.Port();
  client.ConnectToHost();
  auto server = listener.Accept();
  try {
    client.ConnectToHost();
    FAIL() << "no exception";
  } catch (const EIdAlreadyConnected& e) {
    EXPECT_EQ(e.Message(), "Already connected.");
  }
  // Bytes that pass from the old client to the old server end show that the refused second call
  // left the first socket in use.
  client.WriteText("still here");
  EXPECT_EQ(server->ReadAvailable(), "still here");
}

TEST(Client, ReconnectAfterTheOtherSideClosedStartsClean) {
  Listener listener;
  TIdTCPClient client(nullptr);
  client.Host = "127.0.0.1";
  client.Port = listener.Port();
  client.ConnectToHost();
  auto first = listener.Accept();
  first->WriteText("leftover");
  first->CloseConnection();
  // The server wrote before it closed, so the bytes arrive ahead of the end of the stream. The
  // client takes in both here, and the text can still be read after the close.
  client.ReceiveIntoBuffer(TIdTCPConnection::OnClosed::kClose, InfiniteWait);  // "leftover", unread
  EXPECT_EQ(client.ReadAvailable(), "leftover");
  EXPECT_FALSE(client.IsConnected());

  client.ConnectToHost();
  auto second = listener.Accept();
  // Checked before the second server writes, so the count and the flag show the state the
  // reconnect itself left.
  EXPECT_EQ(client.BufferedCount(), 0);
  EXPECT_FALSE(client.PeerClosed());
  second->WriteText("fresh");
  EXPECT_EQ(client.ReadAvailable(), "fresh");
}

TEST(Client, NoDelayOnlyWhenNagleIsOff) {
  Listener listener;
  for (bool useNagle : {true, false}) {
    TIdTCPClient client(nullptr);
    client.Host = "127.0.0.1";
    client.Port = listener.Port();
    client.UseNagle = useNagle;
    client.ConnectToHost();
    int noDelay = -1;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(
        ::getsockopt(client.Binding().SocketHandle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length),
        0);
    // Compared as zero or non-zero, because the option is a flag. With UseNagle true it must read
    // 0, with false anything else.
    EXPECT_EQ(noDelay != 0, !useNagle) << "UseNagle " << useNagle;
    listener.Accept();
  }
}

TEST(Client, ProxySettingsAreRefusedBeforeAnythingIsSent) {
  Listener listener;
  TIdTCPClient client(nullptr);
  TSocksInfo socks;
  socks.Version = TSocksVersion::svSocks5;
  socks.Host = "127.0.0.1";
  // The proxy and the target are the same listener, so an attempt to reach either one, even a
  // direct connect that ignored the proxy, would make it readable in the select below.
  socks.Port = listener.Port();
  client.SetSocksInfo(socks);
  client.Host = "127.0.0.1";
  client.Port = listener.Port();
  EXPECT_THROW(client.ConnectToHost(), EIdSocksError);
  EXPECT_FALSE(client.IsConnected());
  // Nothing reached the listener.
  TIdSocketList ready;
  ready.Add(listener.Handle());
  EXPECT_EQ(GlobalStack()->SockSelect(&ready, nullptr, nullptr, 100), 0);
}

// Outbound connections leave the port choice to the connect, so ports held
// by connections in TIME_WAIT do not run out under many short connections.
// The mode a connected client's socket is left in: blocking for its own
// reads and writes, however the connect waited; non-blocking only when the
// owner asked for it (the relay loop waits on the socket itself).
TEST(Client, SocketModeAfterTheConnect) {
  Listener listener;
  struct Case {
    const char* name;
    bool nonBlocking;
    int timeoutMs;
    bool expectNonBlocking;
  };
  // The second row is the telling one: a connect with a time-limit must still hand back a blocking
  // socket. The last row shows the reverse, that the time-out does not undo a requested
  // non-blocking mode.
  const Case cases[] = {
      {"plain connect", false, 0, false},
      {"connect with a time-out", false, 5000, false},
      {"non-blocking", true, 0, true},
      {"non-blocking with a time-out", true, 5000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdTCPClient client(nullptr);
    client.Host = "127.0.0.1";
    client.Port = listener.Port();
    client.NonBlocking = c.nonBlocking;
    client.ConnectTimeout = c.timeoutMs;
    client.ConnectToHost();
    const int flags = ::fcntl(client.Binding().SocketHandle(), F_GETFL);
    ASSERT_NE(flags, -1);
    EXPECT_EQ((flags & O_NONBLOCK) != 0, c.expectNonBlocking);
    std::unique_ptr<TIdTCPConnection> server = listener.Accept();
    // The mode has been checked by now; the read below has to wait, so the socket is switched to
    // blocking first.
    if (c.nonBlocking) client.Binding().SetBlocking();
    // A blocking read waits for bytes that come a moment later.
    std::thread writer([&] {
      // The delay lets the read start while nothing has arrived; on a socket left non-blocking it
      // would find no bytes.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      server->WriteText("late");
    });
    char got[4] = {};
    client.ReadExactly(got, sizeof got);
    EXPECT_EQ(std::string(got, sizeof got), "late");
    // The thread uses this round's server by reference, so it must finish before the round ends;
    // destroying a thread that is still joinable would also terminate the program.
    writer.join();
  }
}

// Without a BoundIP nothing is bound at all: the connect picks both.
TEST(Client, PortIsChosenAtConnectNotAtBind) {
  Listener listener;
  TIdTCPClient client(nullptr);
  // Setting an address makes the client bind before it connects. IP_BIND_ADDRESS_NO_PORT makes
  // that bind fix the address alone, and the port is chosen at the connect, when the remote end is
  // known and a local port can be shared between different remotes.
  client.BoundIP = "127.0.0.1";
  client.Host = "127.0.0.1";
  client.Port = listener.Port();
  client.ConnectToHost();
  int deferred = 0;
  socklen_t length = sizeof deferred;
  ASSERT_EQ(::getsockopt(client.Binding().SocketHandle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT,
                         &deferred, &length),
            0);
  EXPECT_EQ(deferred, 1);
  // The deferred port must be known to the binding once connected, not remain the 0 it was bound
  // with.
  EXPECT_NE(client.Binding().Port(), 0);
  listener.Accept();
}

TEST(Client, BindsToBoundIP) {
  Listener listener;
  TIdTCPClient client(nullptr);
  client.BoundIP = "127.0.0.1";
  client.Host = "127.0.0.1";
  client.Port = listener.Port();
  client.ConnectToHost();
  // IP is the local end of the binding; RemoteIP would be the listener's.
  EXPECT_EQ(client.Binding().IP(), "127.0.0.1");
  listener.Accept();
}

}  // namespace
}  // namespace kestro
