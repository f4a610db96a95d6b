// The UDP relay over real loopback sockets: datagrams both ways, whole;
// one outbound port per client until its idle time-out; replies from the
// address the client used; the cap, the admission, the PROXY header, an
// unreachable remote and the stop.

#include "net/conn/datagram_relay.h"

#include "tests/support/udp_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestro {
namespace {

using std::chrono::milliseconds;

// The address a test's peer is bound to, as the relay takes it.
sockops::SocketAddress RecordOf(const testing::UdpPeer& peer) {
  sockops::SocketAddress record;
  sockops::SockName(peer.Fd(), record);
  return record;
}

using Peer = testing::UdpPeer;

// Refuses the clients of one port, and records the notices it was given.
class RefusePort : public DatagramAdmission {
 public:
  explicit RefusePort(int port) : port_(port) {}
  DatagramVerdict Admit(const std::string& /*clientIP*/, int clientPort,
                        RefusalNotice notice) override {
    if (clientPort != port_) return DatagramVerdict::kAdmit;
    notices.push_back(notice);  // only the loop thread calls
    return DatagramVerdict::kRefuse;
  }
  std::vector<RefusalNotice> notices;

 private:
  const int port_;
};

// A running relay from `listenIP` to `remote`.
struct Relay {
  Relay(const std::string& listenIP, const Peer& remote, DatagramRelay::Settings settings = {},
        std::shared_ptr<DatagramAdmission> admission = nullptr) {
    DatagramSocket listener;
    EXPECT_EQ(DatagramSocket::Listen(listenIP, 0, listener), 0);
    port = listener.LocalPort();
    settings.remote = RecordOf(remote);
    int error = 0;
    std::unique_ptr<DatagramRelay> relay =
        DatagramRelay::Make(std::move(listener), settings, counters, std::move(admission), error);
    EXPECT_NE(relay, nullptr) << error;
    if (relay) running = DatagramRelay::Start(relay);
    EXPECT_NE(running, nullptr);
  }
  std::shared_ptr<DatagramCounters> counters = std::make_shared<DatagramCounters>();
  std::unique_ptr<DatagramRelay::Running> running;
  int port = 0;
};

// Waits, to a bound, until `done` holds (counters move on the loop thread).
template <typename Done>
bool Eventually(Done done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return done();
}

struct FamilyCase {
  const char* listenIP;  // "" is every address of both families
  const char* clientIP;
  const char* sendTo;
  const char* remoteIP;
};

class DatagramRelayFamilies : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(DatagramRelayFamilies, RelaysBothWaysAndRepliesFromTheAddressUsed) {
  const FamilyCase& c = GetParam();
  const Peer remote(c.remoteIP);
  Relay relay(c.listenIP, remote);
  const Peer client(c.clientIP);
  client.SendTo(c.sendTo, relay.port, "ping");
  const auto atRemote = remote.Answer("pong");
  ASSERT_TRUE(atRemote);
  EXPECT_EQ(atRemote->bytes, "ping");
  const auto reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes, "pong");
  // From the very address and port the client sent to.
  EXPECT_EQ(reply->fromIP, c.sendTo);
  EXPECT_EQ(reply->fromPort, relay.port);
  EXPECT_EQ(relay.counters->DatagramsToRemote(), 1);
  EXPECT_TRUE(Eventually([&] { return relay.counters->DatagramsToClients() == 1; }));
  EXPECT_EQ(relay.counters->BytesToRemote(), 4);
  EXPECT_EQ(relay.counters->BytesToClients(), 4);
}

INSTANTIATE_TEST_SUITE_P(, DatagramRelayFamilies,
                         ::testing::Values(FamilyCase{"127.0.0.1", "127.0.0.1", "127.0.0.1",
                                                      "127.0.0.1"},
                                           FamilyCase{"::1", "::1", "::1", "::1"},
                                           FamilyCase{"", "::1", "::1", "127.0.0.1"},
                                           // IPv4 clients on the wildcard socket of both families,
                                           // to two addresses of this machine.
                                           FamilyCase{"", "127.0.0.1", "127.0.0.1", "::1"},
                                           FamilyCase{"", "127.0.0.1", "127.0.0.2", "127.0.0.1"}));

// Replies that reach many sessions at once leave together: each still to
// its own client.
TEST(DatagramRelay, RepliesOfManySessionsReachEachItsOwnClient) {
  const Peer remote("127.0.0.1");
  Relay relay("127.0.0.1", remote);
  std::vector<std::unique_ptr<Peer>> clients;
  for (int i = 0; i < 24; ++i) {
    clients.push_back(std::make_unique<Peer>("127.0.0.1"));
    clients.back()->SendTo("127.0.0.1", relay.port, std::to_string(i));
  }
  std::vector<Peer::Got> requests;
  for (int i = 0; i < 24; ++i) {
    auto got = remote.Receive();
    ASSERT_TRUE(got) << i;
    requests.push_back(*got);
  }
  for (const Peer::Got& request : requests) {
    remote.SendTo(request.fromIP, request.fromPort, "reply to " + request.bytes);
  }
  for (int i = 0; i < 24; ++i) {
    const auto reply = clients[static_cast<std::size_t>(i)]->Receive();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->bytes, "reply to " + std::to_string(i));
  }
  EXPECT_TRUE(Eventually([&] { return relay.counters->DatagramsToClients() == 24; }));
}

TEST(DatagramRelay, KeepsDatagramsWhole) {
  // The largest UDP payload of each family: 65,507 bytes over IPv4, 65,527
  // over IPv6.
  const struct {
    const char* ip;
    std::vector<std::size_t> sizes;
  } families[] = {{"127.0.0.1", {0, 1, 1400, 9000, 65507}}, {"::1", {0, 1, 1400, 9000, 65527}}};
  for (const auto& family : families) {
    const Peer remote(family.ip);
    Relay relay(family.ip, remote);
    const Peer client(family.ip);
    for (const std::size_t size : family.sizes) {
      std::string bytes(size, '\0');
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
      client.SendTo(family.ip, relay.port, bytes);
      const auto atRemote = remote.Answer(bytes);
      ASSERT_TRUE(atRemote) << family.ip << " " << size;
      EXPECT_EQ(atRemote->bytes, bytes) << family.ip << " " << size;
      const auto back = client.Receive();
      ASSERT_TRUE(back) << family.ip << " " << size;
      EXPECT_EQ(back->bytes, bytes) << family.ip << " " << size;
    }
    EXPECT_EQ(relay.counters->LostTotal(DatagramLoss::kTruncated), 0);
  }
}

TEST(DatagramRelay, OneOutboundPortPerClientUntilItsIdleTimeOut) {
  const Peer remote("127.0.0.1");
  DatagramRelay::Settings settings;
  // Long enough that no pause of a loaded machine between the first two
  // datagrams ends the session.
  settings.idleTimeoutMs = 1000;
  Relay relay("127.0.0.1", remote, settings);
  const Peer first("127.0.0.1");
  const Peer second("127.0.0.1");
  first.SendTo("127.0.0.1", relay.port, "a");
  const auto a1 = remote.Receive();
  first.SendTo("127.0.0.1", relay.port, "b");
  const auto a2 = remote.Receive();
  second.SendTo("127.0.0.1", relay.port, "c");
  const auto b1 = remote.Receive();
  ASSERT_TRUE(a1 && a2 && b1);
  EXPECT_EQ(a1->fromPort, a2->fromPort);
  EXPECT_NE(a1->fromPort, b1->fromPort);
  EXPECT_EQ(relay.counters->Made(), 2);
  ASSERT_TRUE(Eventually([&] { return relay.counters->Open() == 0; }));
  first.SendTo("127.0.0.1", relay.port, "d");
  const auto later = remote.Receive();
  ASSERT_TRUE(later);
  EXPECT_EQ(relay.counters->Made(), 3);
  EXPECT_EQ(relay.counters->Open(), 1);
}

TEST(DatagramRelay, TheCapEvictsTheLeastRecentlyUsedSession) {
  const Peer remote("127.0.0.1");
  DatagramRelay::Settings settings;
  settings.maxSessions = 2;
  Relay relay("127.0.0.1", remote, settings);
  const Peer oldest("127.0.0.1");
  const Peer recent("127.0.0.1");
  const Peer newest("127.0.0.1");
  oldest.SendTo("127.0.0.1", relay.port, "1");
  ASSERT_TRUE(remote.Receive());
  recent.SendTo("127.0.0.1", relay.port, "2");
  const auto recentAt = remote.Receive();
  newest.SendTo("127.0.0.1", relay.port, "3");
  ASSERT_TRUE(remote.Receive());
  EXPECT_EQ(relay.counters->Evicted(), 1);
  EXPECT_EQ(relay.counters->Open(), 2);
  // The recent client kept its session, and its port.
  recent.SendTo("127.0.0.1", relay.port, "4");
  const auto again = remote.Receive();
  ASSERT_TRUE(recentAt && again);
  EXPECT_EQ(recentAt->fromPort, again->fromPort);
  EXPECT_EQ(relay.counters->Made(), 3);
}

TEST(DatagramRelay, TheProgramsBoundHoldsOverEveryRelay) {
  const Peer remote("127.0.0.1");
  DatagramRelay::Settings settings;
  settings.budget = std::make_shared<SessionBudget>(2);
  Relay full("127.0.0.1", remote, settings);
  Relay other("127.0.0.1", remote, settings);
  const Peer a("127.0.0.1");
  const Peer b("127.0.0.1");
  const Peer c("127.0.0.1");
  a.SendTo("127.0.0.1", full.port, "a");
  ASSERT_TRUE(remote.Receive());
  b.SendTo("127.0.0.1", full.port, "b");
  ASSERT_TRUE(remote.Receive());
  // The other relay holds no session to give up: its client is lost.
  c.SendTo("127.0.0.1", other.port, "c");
  EXPECT_TRUE(Eventually([&] { return other.counters->LostTotal(DatagramLoss::kNoSession) == 1; }));
  EXPECT_FALSE(remote.Receive(milliseconds(200)));
  // A relay that holds sessions makes room from its own.
  c.SendTo("127.0.0.1", full.port, "c");
  ASSERT_TRUE(remote.Receive());
  EXPECT_EQ(full.counters->Evicted(), 1);
  EXPECT_EQ(settings.budget->Held(), 2u);
  full.running->Stop();
  other.running->Stop();
  EXPECT_EQ(settings.budget->Held(), 0u);
}

// Two mappings that relay onto each other's port: the second refuses what
// comes from the first one's session, and the datagram goes no further.
TEST(DatagramRelay, ALoopThroughTheProgramsOwnPortsEndsAtItsFirstTurn) {
  DatagramSocket listenerA;
  DatagramSocket listenerB;
  ASSERT_EQ(DatagramSocket::Listen("127.0.0.1", 0, listenerA), 0);
  ASSERT_EQ(DatagramSocket::Listen("127.0.0.1", 0, listenerB), 0);
  const int portA = listenerA.LocalPort();
  sockops::SocketAddress a;
  sockops::SocketAddress b;
  ASSERT_EQ(sockops::SockName(listenerA.Fd(), a), 0);
  ASSERT_EQ(sockops::SockName(listenerB.Fd(), b), 0);
  const auto start = [](DatagramSocket listener, const sockops::SocketAddress& remote,
                        const std::shared_ptr<DatagramCounters>& counters) {
    DatagramRelay::Settings settings;
    settings.remote = remote;
    settings.remoteIs = RemoteIs::kThisMachine;
    int error = 0;
    auto relay = DatagramRelay::Make(std::move(listener), settings, counters, nullptr, error);
    return relay ? DatagramRelay::Start(relay) : nullptr;
  };
  auto countersA = std::make_shared<DatagramCounters>();
  auto countersB = std::make_shared<DatagramCounters>();
  auto runningA = start(std::move(listenerA), b, countersA);
  auto runningB = start(std::move(listenerB), a, countersB);
  ASSERT_TRUE(runningA && runningB);
  const Peer client("127.0.0.1");
  client.SendTo("127.0.0.1", portA, "round and round");
  ASSERT_TRUE(Eventually([&] { return countersB->RefusedTotal() == 1; }));
  std::this_thread::sleep_for(milliseconds(200));  // no further turn follows
  EXPECT_EQ(countersA->Made(), 1);
  EXPECT_EQ(countersB->Made(), 0);
  EXPECT_EQ(countersA->RefusedTotal(), 0);
  EXPECT_EQ(countersB->RefusedTotal(), 1);
}

TEST(DatagramRelay, ARefusedClientReachesNothingAndIsToldOfOnce) {
  const Peer remote("127.0.0.1");
  const Peer refused("127.0.0.1");
  const Peer admitted("127.0.0.1");
  auto admission = std::make_shared<RefusePort>(refused.Port());
  Relay relay("127.0.0.1", remote, {}, admission);
  for (int i = 0; i < 3; ++i) refused.SendTo("127.0.0.1", relay.port, "no");
  admitted.SendTo("127.0.0.1", relay.port, "yes");
  const auto got = remote.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, "yes");
  EXPECT_FALSE(remote.Receive(milliseconds(100)));
  EXPECT_EQ(relay.counters->RefusedTotal(), 3);
  EXPECT_EQ(relay.counters->Made(), 1);
  relay.running->Stop();  // the notices are read once the loop let go
  EXPECT_EQ(admission->notices,
            (std::vector<RefusalNotice>{RefusalNotice::kTell, RefusalNotice::kQuiet,
                                        RefusalNotice::kQuiet}));
}

TEST(DatagramRelay, AVersion2HeaderBeginsEveryDatagramTowardTheRemote) {
  const Peer remote("127.0.0.1");
  DatagramRelay::Settings settings;
  settings.proxyHeader = ProxyVersion::kV2;
  Relay relay("", remote, settings);
  const Peer client("127.0.0.1");
  const std::optional<std::string> header =
      BuildProxyHeader(ProxyVersion::kV2, {"127.0.0.1", client.Port(), "127.0.0.1", relay.port},
                       ProxyTransport::kDatagram);
  ASSERT_TRUE(header);
  EXPECT_EQ((*header)[13], '\x12');  // UDP over IPv4
  for (const std::string payload : {"one", "two"}) {
    client.SendTo("127.0.0.1", relay.port, payload);
    const auto got = remote.Answer("back");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, *header + payload);
    const auto reply = client.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes, "back");  // replies carry no header
  }
  EXPECT_EQ(relay.counters->BytesToRemote(), 6);  // the client's bytes
}

TEST(DatagramRelay, AnUnreachableRemoteEndsNoSession) {
  sockops::SocketAddress gone;
  {
    const Peer closed("127.0.0.1");
    gone = RecordOf(closed);
  }
  const Peer stand("127.0.0.1");  // only for its family; the relay goes to `gone`
  DatagramSocket listener;
  ASSERT_EQ(DatagramSocket::Listen("127.0.0.1", 0, listener), 0);
  const int port = listener.LocalPort();
  DatagramRelay::Settings settings;
  settings.remote = gone;
  auto counters = std::make_shared<DatagramCounters>();
  int error = 0;
  auto relay = DatagramRelay::Make(std::move(listener), settings, counters, nullptr, error);
  ASSERT_NE(relay, nullptr);
  auto running = DatagramRelay::Start(relay);
  ASSERT_NE(running, nullptr);
  const Peer client("127.0.0.1");
  for (int i = 0; i < 3; ++i) {
    client.SendTo("127.0.0.1", port, "x");
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(Eventually([&] { return counters->UnreachableTotal() >= 1; }));
  EXPECT_EQ(counters->Open(), 1);
  EXPECT_EQ(counters->Made(), 1);
  running->Stop();
  EXPECT_EQ(counters->Open(), 0);
}

}  // namespace
}  // namespace kestro
