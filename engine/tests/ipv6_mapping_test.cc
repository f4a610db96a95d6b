// Mappers between the two address families, and the bindings the
// controller gives a row: the listening address of its local host, or all
// local addresses of both families, the IPv6 ones left out where the system
// has no IPv6.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/mapped_port.h"
#include "engine/mapping_controller.h"
#include "engine/tests/recording_messages.h"
#include "net/stack/error_numbers.h"
#include "net/stack/global_stack.h"
#include "net/stack/sockets_ops.h"
#include "net/stack/stack_bsd.h"
#include "tests/support/peers.h"
#include "tests/support/stack_kind.h"

namespace kestro {
namespace {

using testing::RawClient;
using testing::RecordingMessages;

std::vector<TIdMappedPortTCP*> Mappers(Component& owner) {
  std::vector<TIdMappedPortTCP*> mappers;
  for (Component* component : owner.Components()) {
    if (component->Tag() == MapperTag) {
      mappers.push_back(dynamic_cast<TIdMappedPortTCP*>(component));
    }
  }
  return mappers;
}

// Sends a few hundred kilobytes through `client` and expects them back.
void ExpectEchoedByteExact(RawClient& client, unsigned seed) {
  ASSERT_TRUE(client.Connected());
  std::mt19937 random(seed);
  std::string payload(300000, '\0');
  for (char& c : payload) c = static_cast<char>(random());
  auto reader = std::async(std::launch::async, [&] { return client.Receive(payload.size()); });
  client.Send(payload);
  EXPECT_TRUE(reader.get() == payload);
}

struct FamilyPair {
  const char* listen;
  const char* remote;
};

class BetweenFamilies : public ::testing::TestWithParam<FamilyPair> {
 protected:
  void SetUp() override {
    if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  }
};

INSTANTIATE_TEST_SUITE_P(
    Mapper, BetweenFamilies,
    ::testing::Values(FamilyPair{"127.0.0.1", "::1"}, FamilyPair{"::1", "127.0.0.1"},
                      FamilyPair{"::1", "::1"}),
    [](const ::testing::TestParamInfo<FamilyPair>& pair) {
      auto name = [](const char* ip) { return std::string(ip) == "::1" ? "IPv6" : "IPv4"; };
      return std::string(name(pair.param.listen)) + "To" + name(pair.param.remote);
    });

TEST_P(BetweenFamilies, RelaysBothWaysByteExact) {
  auto echo = testing::MakeEchoServer(GetParam().remote);
  TIdMappedPortTCP mapper(nullptr);
  mapper.MappedHost = GetParam().remote;
  mapper.MappedPort = echo->Port();
  mapper.Bindings().AddBinding().SetIP(GetParam().listen);
  mapper.SetActive(true);
  RawClient client(GetParam().listen, mapper.Bindings().BindingAt(0).Port());
  ExpectEchoedByteExact(client, 3);
}

// What the system lacks: no IPv6 socket at all, or no IPv6 address.
enum class Lack { kNothing, kIPv6Sockets, kIPv6Addresses };
Lack g_lack = Lack::kNothing;

class LackingStack : public TIdStackBsd {
 public:
  TIdSocket SockCreate(int family, int socketType, int protocol) override {
    if (family == kAddressFamilyInet6 && g_lack == Lack::kIPv6Sockets) {
      sockops::SetLastError(kErrAfNoSupport);
      return kInvalidSocket;
    }
    return TIdStackBsd::SockCreate(family, socketType, protocol);
  }
  int SockBind(TIdSocket socket, int family, const std::string& ip, int port) override {
    if (family == kAddressFamilyInet6 && g_lack == Lack::kIPv6Addresses) {
      sockops::SetLastError(kErrAddrNotAvail);
      return kSocketError;
    }
    return TIdStackBsd::SockBind(socket, family, ip, port);
  }
};

class ControllerIPv6 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  }
  ~ControllerIPv6() override {
    TearDownMappings(owner);
    g_lack = Lack::kNothing;
  }
  MappingEntry Row(int port, const std::string& localHost, int remotePort,
                   const std::string& remoteHost) {
    return MappingEntry{std::to_string(port), {localHost, std::to_string(remotePort), remoteHost}};
  }

  testing::ScopedStackKind<LackingStack> kind;  // before any stack exists
  Component owner{nullptr};
  RecordingMessages messages;
  MappingTable table;
};

TEST_F(ControllerIPv6, AnEmptyLocalHostIsReachedOverBothFamilies) {
  auto echo = testing::MakeEchoServer();
  const int base = testing::FreePortRange(2);
  table.Rows = {Row(base, "", echo->Port(), "127.0.0.1")};
  // A range port relays to the same port on its host, which on this machine
  // would be the mapper itself; a host that does not resolve (without a
  // lookup) ends each connection right after the accept instead.
  table.Range = {true, std::to_string(base + 1), std::to_string(base + 1), "no..such.host"};
  const RestartResult result = RestartMappings(table, owner, messages);
  EXPECT_TRUE(messages.shown.empty());
  EXPECT_EQ(result.active, 2);
  for (TIdMappedPortTCP* mapper : Mappers(owner)) {
    ASSERT_EQ(mapper->Bindings().Count(), 2);
    EXPECT_EQ(mapper->Bindings().BindingAt(0).IP(), "0.0.0.0");
    EXPECT_EQ(mapper->Bindings().BindingAt(1).IP(), "::");
  }
  unsigned seed = 10;
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    RawClient client(ip, base);
    ExpectEchoedByteExact(client, ++seed);
    RawClient range(ip, base + 1);
    EXPECT_TRUE(range.Connected()) << "the range port listens on this family too";
    EXPECT_TRUE(range.ReadUntilClosed());
  }
}

TEST_F(ControllerIPv6, AnIPv6LocalHostIsTheOneListeningAddress) {
  auto echo = testing::MakeEchoServer();
  const int port = testing::FreePortRange(1);
  table.Rows = {Row(port, "::1", echo->Port(), "127.0.0.1")};
  EXPECT_EQ(RestartMappings(table, owner, messages).active, 1);
  const auto mappers = Mappers(owner);
  ASSERT_EQ(mappers[0]->Bindings().Count(), 1);
  EXPECT_EQ(mappers[0]->Bindings().BindingAt(0).IP(), "::1");
  RawClient client("::1", port);
  ExpectEchoedByteExact(client, 20);
}

// Without IPv6 the row starts as it always did, on IPv4 alone and without a
// word; a taken IPv6 port fails the row like a taken IPv4 port.
TEST_F(ControllerIPv6, TheIPv6BindingIsLeftOutOnlyWhereTheSystemHasNoIPv6) {
  auto echo = testing::MakeEchoServer();
  for (const Lack lack : {Lack::kIPv6Sockets, Lack::kIPv6Addresses}) {
    SCOPED_TRACE(lack == Lack::kIPv6Sockets ? "no IPv6 sockets" : "no IPv6 addresses");
    g_lack = lack;
    const int base = testing::FreePortRange(2);
    table.Rows = {Row(base, "", echo->Port(), "127.0.0.1")};
    table.Range = {true, std::to_string(base + 1), std::to_string(base + 1), "no..such.host"};
    messages.shown.clear();
    const RestartResult result = RestartMappings(table, owner, messages);
    EXPECT_TRUE(messages.shown.empty());
    EXPECT_EQ(result.active, 2);
    for (TIdMappedPortTCP* mapper : Mappers(owner)) {
      ASSERT_EQ(mapper->Bindings().Count(), 1);
      EXPECT_EQ(mapper->Bindings().BindingAt(0).IP(), "0.0.0.0");
    }
    RawClient client(base);
    client.Send("v4");
    EXPECT_EQ(client.Receive(2), "v4");
    RawClient range(base + 1);
    EXPECT_TRUE(range.Connected());
    EXPECT_TRUE(range.ReadUntilClosed());
    // An IPv6 local host is no optional binding: its row fails.
    table.Rows = {Row(testing::FreePortRange(1), "::1", echo->Port(), "127.0.0.1")};
    table.Range.Enabled = false;
    messages.shown.clear();
    EXPECT_EQ(RestartMappings(table, owner, messages).failed, 1);
    EXPECT_EQ(
        messages.shown,
        std::vector<std::string>{lack == Lack::kIPv6Sockets
                                     ? "Cannot allocate socket."
                                     : "Socket Error # 10049\r\nCannot assign requested address."});
  }
  g_lack = Lack::kNothing;

  const int port = testing::FreePortRange(2);
  testing::ScriptedServer holder([](int) {}, "::", port);  // IPv6 only, all addresses
  testing::ScriptedServer rangeHolder([](int) {}, "::", port + 1);
  table.Rows = {Row(port, "", echo->Port(), "127.0.0.1")};
  // Not this machine, which would loop; nothing connects to it.
  table.Range = {true, std::to_string(port + 1), std::to_string(port + 1), "192.0.2.1"};
  messages.shown.clear();
  const RestartResult result = RestartMappings(table, owner, messages);
  EXPECT_EQ(messages.shown,
            std::vector<std::string>{"Could not bind socket. Address and port are already in use."})
      << "the range port fails silently";
  EXPECT_EQ(result.failed, 2);
}

}  // namespace
}  // namespace kestro
