// IPv6 in the socket layer: which texts are addresses and of which family,
// the address records built from them and read back, and handles that
// listen, accept and connect on ::1 beside the IPv4 ones.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "net/stack/endpoint_text.h"
#include "net/stack/error_numbers.h"
#include "net/stack/exceptions.h"
#include "net/stack/socket_list.h"
#include "net/stack/sockets_ops.h"
#include "net/stack/tests/loopback.h"
#include "platform/exception.h"
#include "tests/support/peers.h"

namespace kestro {
namespace {

using testing::StackTest;

// A skip raised in SetUp keeps the test body from running, so where ::1 cannot be bound even the
// cases that only parse text are skipped.
class IPv6Test : public StackTest {
 protected:
  void SetUp() override {
    // Listening on ::1 is what every case here needs.
    TIdSocketHandle probe;
    // The address goes in before OpenSocket because the socket's family is taken from it then.
    // Opened first, the probe would be an IPv4 socket, BindLocal would fail, and every case would
    // be skipped even on a machine with IPv6.
    probe.SetIP("::1");
    try {
      probe.OpenSocket();
      probe.BindLocal();
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
  }
};

struct TextCase {
  const char* text;
  bool ip;     // IsIP
  int family;  // FamilyOf
};

TEST_F(IPv6Test, WhichTextsAreAddressesAndOfWhichFamily) {
  // A zone after "%" may be a name or a number and is not checked against the machine's
  // interfaces, but it may not be empty: "fe80::1%2" is an address, "fe80::1%" is not. Brackets
  // belong to endpoint texts, so "[::1]" is refused.
  const TextCase cases[] = {
      {"127.0.0.1", true, kAddressFamilyInet},
      {"1.2.3.04", true, kAddressFamilyInet},
      {"::1", true, kAddressFamilyInet6},
      {"::", true, kAddressFamilyInet6},
      {"2001:db8::5", true, kAddressFamilyInet6},
      {"2001:DB8:0:0:1:0:0:1", true, kAddressFamilyInet6},
      {"::ffff:192.0.2.7", true, kAddressFamilyInet6},
      {"fe80::1%eth0", true, kAddressFamilyInet6},
      {"fe80::1%2", true, kAddressFamilyInet6},
      {"fe80::1%", false, kAddressFamilyInet},
      {"[::1]", false, kAddressFamilyInet},
      {"1::2::3", false, kAddressFamilyInet},
      {"12345::1", false, kAddressFamilyInet},
      {":::", false, kAddressFamilyInet},
      {"256.1.1.1", false, kAddressFamilyInet},
      {"localhost", false, kAddressFamilyInet},
      {"", false, kAddressFamilyInet},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Stack().IsIP(c.text), c.ip);
    EXPECT_EQ(Stack().FamilyOf(c.text), c.family);
  }
  EXPECT_FALSE(Stack().IsDottedIP("::1")) << "the dotted test stays IPv4 only";
}

TEST_F(IPv6Test, AnIPv6AddressNeedsNoLookupAndLocalhostStaysIPv4) {
  EXPECT_EQ(Stack().HostToIP("::1"), "::1");
  // The interface does not exist, yet the text comes back unchanged. Only building an address
  // record from it fails, with kErrAddrNotAvail.
  EXPECT_EQ(Stack().HostToIP("fe80::1%nosuchif0"), "fe80::1%nosuchif0") << "no lookup";
  EXPECT_EQ(Stack().HostToIPs("2001:db8::5"), std::vector<std::string>{"2001:db8::5"});
  EXPECT_EQ(Stack().HostToIPs("LocalHost"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(Stack().HostToIPs("10.0.0.1"), std::vector<std::string>{"10.0.0.1"});
  // A name's IPv4 addresses come first, whatever else the system knows.
  const std::vector<std::string> addresses = Stack().HostAddresses("localhost");
  // This has to stop the test, since front() on an empty vector is undefined.
  ASSERT_FALSE(addresses.empty());
  EXPECT_EQ(addresses.front(), "127.0.0.1");
  bool seenIPv6 = false;
  for (const std::string& address : addresses) {
    if (Stack().FamilyOf(address) == kAddressFamilyInet6) seenIPv6 = true;
    EXPECT_FALSE(seenIPv6 && Stack().IsDottedIP(address)) << address << " after an IPv6 one";
  }
}

TEST_F(IPv6Test, AddressRecordsReadBackAsTheyWereWritten) {
  sockops::SocketAddress record;
  ASSERT_EQ(sockops::SocketAddress::IPv6("2001:DB8:0:0::5", 8080, record), 0);
  EXPECT_EQ(record.Family(), AF_INET6);
  EXPECT_EQ(record.Port(), 8080);
  EXPECT_EQ(record.Length(), sizeof(sockaddr_in6));
  EXPECT_EQ(record.IPv6Text(), "2001:db8::5") << "the system's shortest form";

  // The record from above is reused, so this call must overwrite it, port included. sockaddr_in6
  // holds the interface as a number, so reading back "%lo" takes a translation from name to index
  // and back again.
  ASSERT_EQ(sockops::SocketAddress::IPv6("fe80::1%lo", 1, record), 0);
  EXPECT_EQ(record.IPv6Text(), "fe80::1%lo") << "the interface by name";
  EXPECT_EQ(sockops::SocketAddress::IPv6("fe80::1%nosuchif0", 1, record), kErrAddrNotAvail);
  EXPECT_EQ(sockops::SocketAddress::IPv6("127.0.0.1", 1, record), kErrInvalid);

  // 70000 is 65536 + 4464, so the port read back is 4464.
  const sockops::SocketAddress any = sockops::SocketAddress::IPv6Any(70000);
  EXPECT_EQ(any.IPv6Text(), "::");
  EXPECT_EQ(any.Port(), 70000 & 0xFFFF) << "the low 16 bits, as for IPv4";
  // The IPv4 address is passed in network byte order but the port in host order, which is why only
  // the first goes through htonl.
  const sockops::SocketAddress v4 = sockops::SocketAddress::IPv4(AF_INET, htonl(0x7F000001), 80);
  EXPECT_EQ(v4.Length(), sizeof(sockaddr_in)) << "an IPv4 record keeps its 16 bytes";
  EXPECT_EQ(v4.Port(), 80);
}

TEST_F(IPv6Test, EndpointsWriteAnIPv6AddressInBrackets) {
  // The brackets keep the port's colon apart from those of the address. They depend on the host
  // being an IPv6 address, so a name or an empty host gets none.
  const std::pair<std::pair<const char*, int>, const char*> cases[] = {
      {{"127.0.0.1", 80}, "127.0.0.1:80"},
      {{"example.org", 8080}, "example.org:8080"},
      {{"::1", 80}, "[::1]:80"},
      {{"fe80::1%eth0", 1}, "[fe80::1%eth0]:1"},
      {{"", 0}, ":0"},
  };
  for (const auto& [endpoint, text] : cases) {
    EXPECT_EQ(EndpointText(endpoint.first, endpoint.second), text);
  }
}

// The family follows the local IP the handle holds when it opens.
TEST_F(IPv6Test, AHandleListensAcceptsAndConnectsOnIPv6Loopback) {
  auto listener = std::make_unique<TIdSocketHandle>();
  listener->SetIP("::1");
  listener->OpenSocket();
  EXPECT_EQ(listener->Family(), kAddressFamilyInet6);
  listener->BindLocal();
  listener->StartListening(4);
  EXPECT_EQ(listener->IP(), "::1");
  ASSERT_GT(listener->Port(), 0);
  // Asked of the kernel rather than of the handle. Starting from 0 means the check for 1 cannot
  // pass on a value that was never written.
  int v6only = 0;
  socklen_t length = sizeof v6only;
  ASSERT_EQ(::getsockopt(listener->SocketHandle(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length), 0);
  EXPECT_EQ(v6only, 1) << "an IPv6 binding takes no IPv4 connections";

  TIdSocketHandle client;
  // The client is never bound; "::" is set only so that OpenSocket makes an IPv6 socket, which the
  // connect to ::1 needs.
  client.SetIP("::");
  client.OpenSocket();
  client.SetRemote("::1", listener->Port());
  // One thread is enough here: the kernel completes the handshake into the listener's backlog, so
  // the connect returns before anything accepts.
  ASSERT_EQ(client.ConnectToRemote(kAddressFamilyInet6), 0);
  TIdSocketHandle accepted;
  accepted.AcceptFrom(*listener);
  EXPECT_EQ(accepted.Family(), kAddressFamilyInet6);
  EXPECT_EQ(accepted.RemoteIP(), "::1");
  EXPECT_EQ(accepted.IP(), "::1");
  EXPECT_EQ(accepted.Port(), listener->Port());
  client.RefreshRemote();
  EXPECT_EQ(client.RemoteIP(), "::1");
  EXPECT_EQ(client.RemotePort(), listener->Port());

  ASSERT_EQ(client.Transmit("six", 3, 0), 3);
  char got[3] = {};
  ASSERT_EQ(accepted.Receive(got, 3, 0), 3);
  EXPECT_EQ(std::string(got, 3), "six");

  int family = 0;
  std::string ip;
  int port = 0;
  Stack().SockLocalAddress(accepted.SocketHandle(), family, ip, port);
  EXPECT_EQ(family, kAddressFamilyInet6);
}

// Both families on one port: the IPv6 binding on all addresses leaves the
// IPv4 one free, and each family reaches its own.
TEST_F(IPv6Test, AllAddressBindingsOfBothFamiliesShareOnePort) {
  TIdSocketHandles bindings;
  // Reserved for this process: a port the system merely found free a moment
  // ago may be taken by another test before both bindings are made.
  bindings.SetDefaultPort(testing::UnusedPort());
  bindings.AddAllAddressBindings();
  ASSERT_EQ(bindings.Count(), 2);
  EXPECT_EQ(bindings.BindingAt(0).IP(), "");
  EXPECT_FALSE(bindings.BindingAt(0).Optional());
  EXPECT_EQ(bindings.BindingAt(1).IP(), "::");
  EXPECT_TRUE(bindings.BindingAt(1).Optional()) << "a machine without IPv6 leaves it out";
  for (int i = 0; i < 2; ++i) {
    TIdSocketHandle& binding = bindings.BindingAt(i);
    EXPECT_EQ(binding.Port(), bindings.DefaultPort());
    binding.OpenSocket();
    const std::int32_t on = 1;
    // Address reuse is consulted when the socket is bound, so it must be set before BindLocal. It
    // does not by itself let two listeners share the port: binding 0 already listens when binding
    // 1 binds, and that works only because the IPv6 one claims no IPv4 addresses.
    binding.SetOption(kLevelSocket, kOptionReuseAddr, &on, sizeof on);
    binding.BindLocal();
    binding.StartListening(4);
  }
  EXPECT_EQ(bindings.BindingAt(0).IP(), "0.0.0.0");
  EXPECT_EQ(bindings.BindingAt(1).IP(), "::");
  EXPECT_EQ(bindings.BindingAt(1).Family(), kAddressFamilyInet6);

  TIdSocketList ready;
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    TIdSocketHandle client;
    client.SetIP(Stack().FamilyOf(ip) == kAddressFamilyInet6 ? "::" : "");
    client.OpenSocket();
    client.SetRemote(ip, bindings.DefaultPort());
    ASSERT_EQ(client.ConnectToRemote(Stack().FamilyOf(ip)), 0);
    // The list is both the question and the answer of SockSelect, so it is filled anew with both
    // listeners for each client.
    ready.Clear();
    ready.Add(bindings.BindingAt(0));
    ready.Add(bindings.BindingAt(1));
    ASSERT_EQ(Stack().SockSelect(&ready, nullptr, nullptr, 10000), 1);
    EXPECT_TRUE(ready.Contains(bindings.BindingAt(Stack().IsDottedIP(ip) ? 0 : 1)));
    TIdSocketHandle accepted;
    accepted.AcceptFrom(bindings.BindingAt(Stack().IsDottedIP(ip) ? 0 : 1));
    EXPECT_EQ(accepted.RemoteIP(), ip);
  }

  bindings.Delete(1);
  EXPECT_EQ(bindings.Count(), 1);
  // One binding is left, so 0 is the only valid position and 1 is now out of bounds.
  EXPECT_THROW(bindings.Delete(1), EListError);
}

TEST_F(IPv6Test, OnlyAnOptionalBindingIsLeftOutAndOnlyForAMissingFamilyOrAddress) {
  TIdSocketHandle binding;
  EXPECT_FALSE(binding.LeftOutOn(kErrAfNoSupport)) << "not optional";
  binding.SetOptional(true);
  EXPECT_TRUE(binding.LeftOutOn(kErrAfNoSupport));
  EXPECT_TRUE(binding.LeftOutOn(kErrAddrNotAvail));
  EXPECT_FALSE(binding.LeftOutOn(kErrAddrInUse)) << "a taken port fails as on IPv4";
  EXPECT_FALSE(binding.LeftOutOn(kErrAccess));
  TIdSocketHandle copy;
  copy.CopyFrom(binding);
  EXPECT_TRUE(copy.Optional());
}

TEST_F(IPv6Test, BindFailuresOfIPv6AddressesKeepTheirNumbers) {
  struct Case {
    const char* what;
    const char* ip;
    bool openFirst;  // the socket is made before the IPv6 address is set
    int number;
  };
  // In the first row the socket is opened while no address is set, so it is IPv4 and the family is
  // what fails. In the others the family fits and the address or interface is missing.
  const Case cases[] = {
      {"an IPv6 address on an IPv4 socket", "::1", true, kErrAfNoSupport},
      {"a link-local address this machine does not have", "fe80::1%lo", false, kErrAddrNotAvail},
      {"an interface this machine does not have", "fe80::1%nosuchif0", false, kErrAddrNotAvail},
      {"an address of another machine", "2001:db8::5", false, kErrAddrNotAvail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TIdSocketHandle handle;
    if (c.openFirst) handle.OpenSocket();
    handle.SetIP(c.ip);
    if (!c.openFirst) handle.OpenSocket();
    try {
      handle.BindLocal();
      ADD_FAILURE() << "bound";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.ErrorNumber(), c.number);
    }
    EXPECT_TRUE(handle.Allocated()) << "the socket stays for the caller to close";
  }
}

TEST_F(IPv6Test, ReplaceSocketChangesFamilyButNeverUndoesAClose) {
  TIdSocketHandle handle;
  EXPECT_FALSE(handle.ReplaceSocket(kAddressFamilyInet6)) << "nothing to replace";
  EXPECT_FALSE(handle.Allocated());

  handle.OpenSocket();
  handle.SetRemote("127.0.0.1", 9);
  // The number is kept because the handle forgets it on replacement. The kernel hands out the
  // lowest free descriptor, so a replacement with a different number points to the new socket
  // being made before the old one is closed; with equal numbers the IsOpen check on the old one
  // would mean nothing.
  const TIdSocket old = handle.SocketHandle();
  ASSERT_TRUE(handle.ReplaceSocket(kAddressFamilyInet6));
  const TIdSocket replacement = handle.SocketHandle();
  EXPECT_NE(replacement, old);
  EXPECT_FALSE(testing::IsOpen(old)) << "the old socket is closed";
  EXPECT_TRUE(testing::CloseOnExec(replacement));
  EXPECT_EQ(handle.Family(), kAddressFamilyInet6);
  EXPECT_EQ(handle.RemoteIP(), "") << "a fresh socket has no endpoints";

  handle.Close(true);
  // After a close there is no socket to replace, so the call reports false and opens nothing, even
  // though a family is given.
  EXPECT_FALSE(handle.ReplaceSocket(kAddressFamilyInet));
  EXPECT_FALSE(handle.Allocated());
  EXPECT_FALSE(testing::IsOpen(replacement));
}

}  // namespace
}  // namespace kestro
