/*
 * Tests the layer beneath the socket handles: address text, name lookup, error numbers and their
 * exceptions, raw socket calls, byte order, services and facts about the host. A raw call that
 * fails returns kSocketError and leaves a number belonging to the calling thread; CheckResult then
 * either tolerates that number or raises it. A test therefore reads LastErrorNumber on the failing
 * thread before another call can replace it. The two endpoint queries have no result to check and
 * raise by themselves. Sockets made with NewSocket are bare numbers without an owner, so the tests
 * close them by hand.
 */
#include "net/stack/stack.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "net/stack/error_numbers.h"
#include "net/stack/exceptions.h"
#include "net/stack/tests/loopback.h"
#include "platform/exception.h"
#include "tests/support/isolated_network.h"

namespace kestro {
namespace {

using testing::StackTest;

// A port on 127.0.0.1 where nothing listens: the bound socket holds the
// port, so no other test can start listening there while it lives.
class RefusingPort {
 public:
  // The port is left at 0, so the system picks a free one and BindLocal reads it back for Port().
  // Leaving out StartListening is the point: the system refuses connections to a port that is
  // bound but not listening.
  RefusingPort() {
    handle_.OpenSocket();
    handle_.SetIP("127.0.0.1");
    handle_.BindLocal();
  }
  int Port() const { return handle_.Port(); }

 private:
  TIdSocketHandle handle_;
};

// Leaves 10061 as the calling thread's last error.
void FailAConnect(TIdStack& stack) {
  // Has to live until the connect is over; once the port is released, another program could start
  // listening on it.
  RefusingPort refusing;
  TIdSocketHandle client;
  client.OpenSocket();
  client.SetRemote("127.0.0.1", refusing.Port());
  // A failed ASSERT leaves this helper and not the test that called it, which would then go on
  // with some other last error.
  ASSERT_EQ(client.ConnectToRemote(kAddressFamilyInet), kSocketError);
  // The callers use this number after the function has returned, so they rely on the destructors
  // of client and refusing not to disturb it.
  ASSERT_EQ(stack.LastErrorNumber(), kErrConnRefused);
}

using SockStack = StackTest;

TEST_F(SockStack, IsDottedIP) {
  struct Case {
    const char* text;
    bool dotted;
  };
  const Case cases[] = {
      {"0.0.0.0", true},    {"255.255.255.255", true}, {"1.2.3.04", true},
      {"10.0.0.1", true},   {"127.0.0.1", true},       {"1.2.3", false},
      {"1.2.3.4.5", false}, {"1.2.3.", false},         {"a.b.c.d", false},
      {"", false},          {"256.1.1.1", false},      {"1.2.3.256", false},
      {"-1.2.3.4", false},  {"1..2.3", false},         {".1.2.3", false},
      {"LocalHost", false}, {"1.2.3.4 x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Stack().IsDottedIP(c.text), c.dotted);
  }
}

TEST_F(SockStack, HostToIPAnswersWithoutLookupOrResolves) {
  struct Case {
    const char* host;
    const char* ip;
  };
  const Case cases[] = {
      {"LocalHost", "127.0.0.1"},
      {"LOCALHOST", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {"10.0.0.1", "10.0.0.1"},
      {"1.2.3.04", "1.2.3.04"},  // dotted already: passed on as it is
      {"0.0.0.0", "0.0.0.0"},
      // Not dotted by our rule (three parts), so it goes to the resolver,
      // whose numeric form reads it as 1.2.0.3: proof that it was looked up.
      {"1.2.3", "1.2.0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(Stack().HostToIP(c.host), c.ip);
  }
}

TEST_F(SockStack, NamesThatDoNotResolveRaiseANumberWithoutText) {
  // 256 is no octet, so 256.1.1.1 is a name, and no such name exists. The
  // resolver refuses both without a query (an empty label; an all-numeric
  // name), so no lookup leaves this machine.
  const char* names[] = {"no..such.host", "256.1.1.1"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    try {
      Stack().HostToIP(name);
      ADD_FAILURE() << "resolved";
    } catch (const EIdSocketError& e) {
      // Which number the resolver gives is left open, so a range is accepted and the expected
      // message is built from the number that came.
      EXPECT_GE(e.ErrorNumber(), kErrHostNotFound);
      EXPECT_LE(e.ErrorNumber(), kErrNoData);
      // Nothing follows the line break, as these numbers have no text of their own, unlike 10061
      // with its "Connection refused."
      EXPECT_EQ(e.Message(), "Socket Error # " + std::to_string(e.ErrorNumber()) + "\r\n");
      // The number can also be read after the exception was caught, so both ways of asking agree.
      EXPECT_EQ(Stack().LastErrorNumber(), e.ErrorNumber());
    }
  }
}

TEST_F(SockStack, HostByNameCopiesTheFirstAddress) {
  EXPECT_EQ(Stack().HostByName("localhost"), "127.0.0.1");
  EXPECT_EQ(Stack().HostByName("127.0.0.1"), "127.0.0.1");
}

TEST_F(SockStack, HostByAddress) {
  EXPECT_EQ(Stack().HostByAddress("127.0.0.1"), "localhost");  // from the hosts file
  // The text can't be turned into an address, so this is a conversion error, a different type from
  // the failed lookup below.
  EXPECT_THROW(Stack().HostByAddress("nonsense"), EConvertError);
  // An address without a name: the hosts file has none for it, and the
  // query for it cannot reach any name server from a network of loopback
  // only, so the lookup fails inside this machine.
  std::string whyNot;
  const bool ran = testing::RunWithoutNetwork(
      [&] { EXPECT_THROW(Stack().HostByAddress("127.0.0.2"), EIdSocketError); }, &whyNot);
  // If the isolated run can't be set up, the test is skipped with the reason as its message; the
  // two checks above have been made by then.
  if (!ran) GTEST_SKIP() << whyNot;
}

TEST_F(SockStack, AddressTextRoundTrip) {
  struct Case {
    const char* text;
    IPv4Bytes bytes;
    const char* back;
  };
  const Case cases[] = {
      {"127.0.0.1", {127, 0, 0, 1}, "127.0.0.1"},
      {"0.0.0.0", {0, 0, 0, 0}, "0.0.0.0"},
      {"255.255.255.255", {255, 255, 255, 255}, "255.255.255.255"},
      {"1.2.3.04", {1, 2, 3, 4}, "1.2.3.4"},
      {"10.20.30.40", {10, 20, 30, 40}, "10.20.30.40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IPv4Bytes bytes{};
    Stack().TextToAddress(c.text, bytes);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(Stack().AddressToText(bytes), c.back);
  }
  EXPECT_EQ(Stack().IPToAddress("127.0.0.1"), htonl(0x7F000001u));
  EXPECT_EQ(Stack().IPToAddress("1.2.3.4"), htonl(0x01020304u));
}

TEST_F(SockStack, TextToAddressRaisesTheConversionErrorOfTheBadPart) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The text is cut at the first three dots and the fourth part takes whatever is left. So
  // "1.2.3.4.5" fails on '4.5', "1.2.3" on an empty fourth part, and "1.2.3 .4" on '3 ' because
  // spaces are not trimmed.
  const Case cases[] = {
      {"a.b.c.d", "'a' is not a valid integer value"},
      {"1.2.3", "'' is not a valid integer value"},
      {"", "'' is not a valid integer value"},
      {"1.2.3.4.5", "'4.5' is not a valid integer value"},
      {"1.2.3z.4", "'3z' is not a valid integer value"},
      {"1.2.3 .4", "'3 ' is not a valid integer value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IPv4Bytes bytes{};
    try {
      Stack().TextToAddress(c.text, bytes);
      ADD_FAILURE() << "converted";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

// Success is judged from the result alone. With 10061 still pending on this thread, an
// implementation that looked at the last error first would raise here.
TEST_F(SockStack, CheckResultOnSuccessReadsNoErrorNumber) {
  FailAConnect(Stack());  // the last error is now 10061, which is not tolerated
  // Even -2 passes as success: kSocketError is the one value that stands for failure, not negative
  // numbers in general.
  const int results[] = {0, 1, 5, 65535, -2};
  for (int result : results) {
    SCOPED_TRACE(result);
    EXPECT_FALSE(Stack().CheckResult(result));
    EXPECT_FALSE(Stack().CheckResult(result, {kErrAddrInUse}));
  }
}

TEST_F(SockStack, CheckResultToleratesListedNumbers) {
  auto first = testing::MakeListener();
  TIdSocketHandle second;
  second.OpenSocket();
  // The raw bind returns kSocketError and leaves the number. It is the handle's BindLocal that
  // turns a taken port into an exception.
  ASSERT_EQ(Stack().SockBind(second.SocketHandle(), kAddressFamilyInet, "127.0.0.1", first->Port()),
            kSocketError);
  ASSERT_EQ(Stack().LastErrorNumber(), kErrAddrInUse);
  // True means that the call failed with a tolerated number, and false that it succeeded, so a
  // caller can tell the two apart. The next line shows that the place in the list doesn't matter.
  EXPECT_TRUE(Stack().CheckResult(kSocketError, {kErrAddrInUse}));
  EXPECT_TRUE(Stack().CheckResult(kSocketError, {kErrConnReset, kErrAddrInUse}));
}

TEST_F(SockStack, CheckResultRaisesUntoleratedNumbers) {
  FailAConnect(Stack());
  try {
    Stack().CheckResult(kSocketError, {kErrAddrInUse});
    ADD_FAILURE() << "did not raise";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), kErrConnRefused);
    EXPECT_EQ(e.Message(), "Socket Error # 10061\r\nConnection refused.");
  }
  // The failure is produced afresh, so the check below doesn't depend on what the first raise left
  // behind.
  FailAConnect(Stack());
  // Without a list of tolerated numbers, a failed result raises whatever the number is.
  EXPECT_THROW(Stack().CheckResult(kSocketError), EIdSocketError);
}

TEST_F(SockStack, RaiseErrorCarriesNumberAndMessage) {
  try {
    // The number is passed in directly, so no socket call has to fail first; the message is looked
    // up from it.
    Stack().RaiseError(kErrShutdown);
    ADD_FAILURE() << "nothing was raised";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), kErrShutdown);
    EXPECT_EQ(e.Message(),
              "Socket Error # 10058\r\nCannot send or receive after socket is closed.");
  }
}

// The last error is kept per thread. The new thread sees 0 although this one holds 10061, and its
// own failure with 10038 doesn't reach back here.
TEST_F(SockStack, LastErrorNumberBelongsToTheFailingThread) {
  FailAConnect(Stack());
  int otherThreadSaw = -1;
  std::thread other([&] {
    // Has to be read before the Receive below, which sets this thread's number.
    otherThreadSaw = Stack().LastErrorNumber();
    TIdSocketHandle closed;
    closed.Receive(nullptr, 0, 0);  // fails with 10038 on this thread only
  });
  // The join comes first because otherThreadSaw is a plain int; reading it while the other thread
  // may still write it would be a data race.
  other.join();
  EXPECT_EQ(otherThreadSaw, 0);
  EXPECT_EQ(Stack().LastErrorNumber(), kErrConnRefused);
}

// Failing to create a socket has its own exception type, whose text carries no error number, so a
// handler written for EIdSocketError alone may not be enough.
TEST_F(SockStack, NewSocketFailureIsNotASocketError) {
  try {
    Stack().NewSocket(999, 0);
    ADD_FAILURE() << "made a socket";
  } catch (const EIdInvalidSocket& e) {
    EXPECT_EQ(e.Message(), "Cannot allocate socket.");
  }
}

TEST_F(SockStack, EveryCreatedAndAcceptedSocketIsCloseOnExec) {
  const TIdSocket created = Stack().NewSocket(kSocketTypeStream, 0);
  EXPECT_TRUE(testing::CloseOnExec(created));
  EXPECT_EQ(Stack().SockClose(created), 0);

  auto listener = testing::MakeListener();
  EXPECT_TRUE(testing::CloseOnExec(listener->SocketHandle()));
  testing::ConnectedPair pair = testing::Connect(*listener);
  EXPECT_TRUE(testing::CloseOnExec(pair.client->SocketHandle()));
  EXPECT_TRUE(testing::CloseOnExec(pair.server->SocketHandle()));

  std::string ip;
  int port = 0;
  TIdSocketHandle client;
  client.OpenSocket();
  client.SetRemote("127.0.0.1", listener->Port());
  ASSERT_EQ(client.ConnectToRemote(kAddressFamilyInet), 0);
  // Calls the stack's accept directly, in addition to the route through a handle. The pair's
  // connection was taken earlier, so the one waiting here is client's, which the port check
  // confirms.
  const TIdSocket accepted = Stack().SockAccept(listener->SocketHandle(), ip, port);
  ASSERT_NE(accepted, kInvalidSocket);
  EXPECT_TRUE(testing::CloseOnExec(accepted));
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, client.Port());
  EXPECT_EQ(Stack().SockClose(accepted), 0);
}

TEST_F(SockStack, FailuresReportTheirNumbers) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table can't capture anything and get the
    // stack and a new, unconnected stream socket as arguments.
    int (*call)(TIdStack&, TIdSocket fresh);
    int number;
  };
  const Case cases[] = {
      {"close of no socket", [](TIdStack& s, TIdSocket) { return s.SockClose(-1); }, kErrBadFile},
      {"shutdown of an unconnected socket",
       [](TIdStack& s, TIdSocket fresh) { return s.SockShutdown(fresh, kShutdownSend); },
       kErrNotConn},
      {"unknown option",
       [](TIdStack& s, TIdSocket fresh) {
         const int one = 1;
         return s.SockSetOption(fresh, kLevelSocket, 9999, &one, sizeof one);
       },
       kErrNoProtoOpt},
      {"receive on an unconnected socket",
       [](TIdStack& s, TIdSocket fresh) {
         // On the same unconnected socket a receive gives kErrNotConn but a send gives
         // kErrShutdown, because Linux answers such a send with EPIPE.
         char byte = 0;
         return s.SockRecv(fresh, &byte, 1, 0);
       },
       kErrNotConn},
      {"send on an unconnected socket",
       [](TIdStack& s, TIdSocket fresh) { return s.SockSend(fresh, "x", 1, 0); }, kErrShutdown},
      {"negative length",
       [](TIdStack& s, TIdSocket fresh) {
         char byte = 0;
         // Turned into the unsigned size that recv takes, -1 would be a huge length. The socket is
         // unconnected as well, so getting kErrInvalid and not kErrNotConn shows that the length
         // is judged first.
         return s.SockRecv(fresh, &byte, -1, 0);
       },
       kErrInvalid},
      {"bind to a foreign family",
       [](TIdStack& s, TIdSocket fresh) { return s.SockBind(fresh, 10, "127.0.0.1", 0); },
       kErrAfNoSupport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TIdSocket fresh = Stack().NewSocket(kSocketTypeStream, 0);
    EXPECT_EQ(c.call(Stack(), fresh), kSocketError);
    // Read before the SockClose below, which is another call into the stack and might change the
    // number.
    EXPECT_EQ(Stack().LastErrorNumber(), c.number);
    Stack().SockClose(fresh);
  }
}

TEST_F(SockStack, EndpointQueriesRaiseWhenThePlatformCannotTell) {
  const TIdSocket fresh = Stack().NewSocket(kSocketTypeStream, 0);
  int family = 0;
  std::string ip;
  int port = 0;
  try {
    Stack().SockPeerAddress(fresh, family, ip, port);
    ADD_FAILURE() << "told a peer";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), kErrNotConn);
  }
  Stack().SockLocalAddress(fresh, family, ip, port);
  EXPECT_EQ(family, kAddressFamilyInet);
  EXPECT_EQ(ip, "0.0.0.0");
  EXPECT_EQ(port, 0);
  Stack().SockClose(fresh);
  EXPECT_THROW(Stack().SockLocalAddress(-1, family, ip, port), EIdSocketError);
}

// Empty text means "all local addresses" for a bind, but it names no destination, so a connect
// treats it as text that fails to convert.
TEST_F(SockStack, BindWithEmptyTextTakesAllAddressesAndConnectDoesNot) {
  const TIdSocket socket = Stack().NewSocket(kSocketTypeStream, 0);
  ASSERT_EQ(Stack().SockBind(socket, kAddressFamilyInet, "", 0), 0);
  int family = 0;
  std::string ip;
  int port = 0;
  // The bind asked for port 0, so the port really chosen has to be fetched from the system.
  Stack().SockLocalAddress(socket, family, ip, port);
  EXPECT_EQ(ip, "0.0.0.0");
  EXPECT_GT(port, 0);
  EXPECT_THROW(Stack().SockConnect(socket, kAddressFamilyInet, "", port), EConvertError);
  Stack().SockClose(socket);
}

TEST_F(SockStack, SendToAPeerThatClosedNeverRaisesSigpipe) {
  auto listener = testing::MakeListener();
  testing::ConnectedPair pair = testing::Connect(*listener);
  pair.server->Close(true);
  // The first sends may still be taken; once the reset is back, a send
  // fails. Without MSG_NOSIGNAL this process would die of SIGPIPE here.
  const char chunk[1024] = {};
  int result = 0;
  // The limit of 1000 sends of 1024 bytes keeps the test from running on forever if no send ever
  // fails.
  for (int i = 0; i < 1000 && result != kSocketError; ++i) {
    result = Stack().SockSend(pair.client->SocketHandle(), chunk, sizeof chunk, 0);
  }
  ASSERT_EQ(result, kSocketError);
  const int number = Stack().LastErrorNumber();
  // Either number is right, depending on timing: the reset itself may be reported, or the send may
  // find the connection already unusable.
  EXPECT_TRUE(number == kErrShutdown || number == kErrConnReset) << number;
  // And a send on a socket shut down here.
  testing::ConnectedPair other = testing::Connect(*listener);
  // Shutting down this side needs no answer from the peer, so here the result is certain and one
  // number is expected.
  ASSERT_EQ(Stack().SockShutdown(other.client->SocketHandle(), kShutdownSend), 0);
  EXPECT_EQ(other.client->Transmit("x", 1, 0), kSocketError);
  EXPECT_EQ(Stack().LastErrorNumber(), kErrShutdown);
}

TEST_F(SockStack, DatagramsCarryTheirSender) {
  const TIdSocket receiver = Stack().NewSocket(SOCK_DGRAM, 0);
  const TIdSocket sender = Stack().NewSocket(SOCK_DGRAM, 0);
  ASSERT_EQ(Stack().SockBind(receiver, kAddressFamilyInet, "127.0.0.1", 0), 0);
  ASSERT_EQ(Stack().SockBind(sender, kAddressFamilyInet, "127.0.0.1", 0), 0);
  int family = 0;
  std::string ip;
  int receiverPort = 0;
  int senderPort = 0;
  // Both sockets were bound to port 0, so their ports must be looked up: the receiver's to address
  // the datagram, the sender's to compare with what arrives.
  Stack().SockLocalAddress(receiver, family, ip, receiverPort);
  Stack().SockLocalAddress(sender, family, ip, senderPort);

  EXPECT_EQ(Stack().SockSendTo(sender, "hello", 5, 0, "127.0.0.1", receiverPort), 5);
  char buffer[16] = {};
  std::string from;
  int fromPort = 0;
  EXPECT_EQ(Stack().SockRecvFrom(receiver, buffer, sizeof buffer, 0, from, fromPort), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(from, "127.0.0.1");
  EXPECT_EQ(fromPort, senderPort);
  Stack().SockClose(receiver);
  Stack().SockClose(sender);
}

// The platform's own functions supply the expected values, so the test holds on machines of either
// byte order. The bytes within each value differ, so on a little-endian machine a forgotten swap
// would show: 0x1234 has to become 0x3412.
TEST_F(SockStack, ByteOrder) {
  EXPECT_EQ(Stack().HostToNetShort(0x1234), htons(0x1234));
  EXPECT_EQ(Stack().NetToHostShort(htons(0x1234)), 0x1234);
  EXPECT_EQ(Stack().HostToNetLong(0x12345678u), htonl(0x12345678u));
  EXPECT_EQ(Stack().NetToHostLong(htonl(0x12345678u)), 0x12345678u);
}

TEST_F(SockStack, Services) {
  // Text that is already a number is its own answer and needs no entry in a services database.
  EXPECT_EQ(Stack().ServicePort("8080"), 8080);
  try {
    Stack().ServicePort("no-such-service");
    ADD_FAILURE() << "found";
  } catch (const EIdInvalidServiceName& e) {
    EXPECT_EQ(e.Message(), "no-such-service is not a valid service.");
  }
  const std::vector<std::string> names = Stack().ServiceNames(80);
  // An empty list for port 80 is taken as a missing database and skips the rest; the checks above
  // hold without one.
  if (names.empty()) GTEST_SKIP() << "this machine has no services database";
  EXPECT_EQ(names.front(), "http");
  EXPECT_EQ(Stack().ServicePort("http"), 80);
}

TEST_F(SockStack, LocalNameAndAddresses) {
  // One byte is held back from gethostname and stays zero, since a name that is cut short may come
  // without its terminator.
  char expected[256] = {};
  ::gethostname(expected, sizeof expected - 1);
  EXPECT_EQ(Stack().LocalHostName(), expected);

  // Bound by reference so that the address comparison below is meaningful; a copy would have an
  // address of its own.
  const std::vector<std::string>& list = Stack().LocalAddressList();
  EXPECT_NE(std::find(list.begin(), list.end(), "127.0.0.1"), list.end());
  for (const std::string& address : list) EXPECT_TRUE(Stack().IsDottedIP(address)) << address;
  EXPECT_EQ(&Stack().LocalAddressList(), &list);  // the stack keeps the one list
  EXPECT_EQ(Stack().FirstLocalAddress(), list.front());
}

TEST_F(SockStack, VersionInfo) {
  EXPECT_EQ(Stack().VersionInfo().StackName, "BSD sockets");
  // The limit differs from machine to machine, so it is just required to be positive.
  EXPECT_GT(Stack().VersionInfo().SocketLimit, 0);
  EXPECT_EQ(Stack().VersionInfo().HighestVersion, 0x0101);
}

// Equal constants mean that a level or option can go to the system without translation.
// kOptionNoDelay is not compared with a platform name but is tried out on a real socket below.
TEST_F(SockStack, OptionConstantsAreThePlatformsOwn) {
  EXPECT_EQ(kLevelSocket, SOL_SOCKET);
  EXPECT_EQ(kOptionReuseAddr, SO_REUSEADDR);
  EXPECT_EQ(kLevelTcp, IPPROTO_TCP);
  const TIdSocket socket = Stack().NewSocket(kSocketTypeStream, 0);
  const int one = 1;
  EXPECT_EQ(Stack().SockSetOption(socket, kLevelSocket, kOptionReuseAddr, &one, sizeof one), 0);
  EXPECT_EQ(Stack().SockSetOption(socket, kLevelTcp, kOptionNoDelay, &one, sizeof one), 0);
  Stack().SockClose(socket);
}

}  // namespace
}  // namespace kestro
