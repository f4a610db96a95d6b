// The UDP side of a start and a reload: which rows and range ports get a
// UDP mapper, what a reload keeps, changes and ends, and the rows that
// would relay back into the program's own UDP ports.

#include "engine/datagram_mappings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tests/recording_messages.h"
#include "tests/support/peers.h"
#include "tests/support/udp_peer.h"

namespace kestro {
namespace {

using testing::RecordingMessages;
using testing::UdpPeer;

// Ports go into the table as text, and the local host stays empty: the inner braces hold local
// host, remote port and remote host, in that order.
MappingEntry Row(int localPort, int remotePort, const std::string& host = "127.0.0.1") {
  return MappingEntry{std::to_string(localPort), {"", std::to_string(remotePort), host}};
}

class DatagramMappingsTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so `owner` still exists while its mappers are taken
  // down, also when an ASSERT ended the test early.
  ~DatagramMappingsTest() override { TearDownDatagramMappings(owner); }

  // Sends from a fresh client to `port` and tells whether `remote` got it
  // within `wait` (short where nothing is to come).
  static bool Reaches(int port, const UdpPeer& remote,
                      std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    const UdpPeer client("127.0.0.1");
    client.SendTo("127.0.0.1", port, "hello");
    // Nothing is sent again, so false means only that no datagram came in time. Receiving also
    // takes the datagram off `remote`, so a later call cannot mistake it for its own.
    const auto got = remote.Receive(wait);
    return got && got->bytes == "hello";
  }

  Component owner{nullptr};
  RecordingMessages messages;
  MappingTable table;
  DatagramPlan plan;
};

TEST_F(DatagramMappingsTest, AReloadKeepsChangesAndEndsMappingsAsTheirRowsDo) {
  const UdpPeer remote("127.0.0.1");
  const UdpPeer moved("127.0.0.1");
  const int kept = testing::UnusedPort();
  const int changed = testing::UnusedPort();
  const int removed = testing::UnusedPort();
  const int tcpOnly = testing::UnusedPort();
  // The plan is asked about a port number; a row it turns down is skipped, not failed. Hence 3
  // active from four rows below, and no message.
  plan.relaysUdp = [&](int port) { return port != tcpOnly; };
  table.Rows = {Row(kept, remote.Port()), Row(changed, remote.Port()), Row(removed, remote.Port()),
                Row(tcpOnly, remote.Port())};
  ApplyResult result = ApplyDatagramMappings(table, owner, messages, plan);
  EXPECT_EQ(result.active, 3);
  EXPECT_EQ(result.started, 3);
  EXPECT_TRUE(messages.shown.empty());
  EXPECT_TRUE(Reaches(kept, remote));
  EXPECT_FALSE(Reaches(tcpOnly, remote, std::chrono::milliseconds(300)));

  // Against the first table, `kept` is the same, `changed` has a new remote port, and `removed` is
  // gone.
  table.Rows = {Row(kept, remote.Port()), Row(changed, moved.Port()), Row(tcpOnly, remote.Port())};
  result = ApplyDatagramMappings(table, owner, messages, plan);
  EXPECT_EQ(result.active, 2);
  EXPECT_EQ(result.kept, 1);
  EXPECT_EQ(result.started, 1);
  // A changed row counts twice, as its old mapper stopped and a new one started: stopped is
  // `changed` plus `removed`, started is `changed` alone, and active is `kept` plus `changed`.
  EXPECT_EQ(result.stopped, 2);
  EXPECT_TRUE(Reaches(kept, remote));
  EXPECT_TRUE(Reaches(changed, moved));
  EXPECT_FALSE(Reaches(removed, remote, std::chrono::milliseconds(300)));
}

TEST_F(DatagramMappingsTest, RowsThatWouldLoopOrCannotBindFailWithAMessage) {
  const UdpPeer remote("127.0.0.1");
  const int loops = testing::UnusedPort();
  const int fine = testing::UnusedPort();
  const UdpPeer taken("127.0.0.1");
  plan.relaysUdp = [](int) { return true; };
  // The first row's target is the second row's own listening port, so it must be refused because
  // of a row that comes after it. The third row's port is already held by `taken`.
  table.Rows = {Row(loops, fine), Row(fine, remote.Port()), Row(taken.Port(), remote.Port())};
  const ApplyResult result = ApplyDatagramMappings(table, owner, messages, plan);
  EXPECT_EQ(result.active, 1);
  EXPECT_EQ(result.failed, 2);
  // An ASSERT, since the lines below index both messages.
  ASSERT_EQ(messages.shown.size(), 2u);
  // The failed bind is reported first although its row is last. Searching from position 0 checks
  // the prefix only, leaving the reason after it open.
  EXPECT_EQ(
      messages.shown[0].rfind("UDP mapping " + std::to_string(taken.Port()) + " not started: ", 0),
      0u)
      << messages.shown[0];
  EXPECT_NE(messages.shown[1].find(std::to_string(loops)), std::string::npos) << messages.shown[1];
  // Two failing rows do not keep the good one from relaying.
  EXPECT_TRUE(Reaches(fine, remote));
}

}  // namespace
}  // namespace kestro
