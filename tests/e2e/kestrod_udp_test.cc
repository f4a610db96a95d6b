// End-to-end tests of kestrod's UDP mappings: a real process between UDP
// clients on two loopback addresses and remotes of the test's own; the
// access rules, a reload that keeps a session and one that ends it, and the
// counters after a known sequence, checked by promtool where it is there.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kestrod_fixture.h"
#include "tests/support/peers.h"
#include "tests/support/udp_peer.h"

namespace kestro::testing {
namespace {

std::string Row(int localPort, int remotePort, const std::string& host = "127.0.0.1") {
  return std::to_string(localPort) + "||" + std::to_string(remotePort) + "|" + host;
}

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::string Scrape(int port) {
  return Output("curl -sS --max-time 20 http://127.0.0.1:" + std::to_string(port) + "/metrics");
}

// The value of one series line of a scrape ("name{labels} value").
std::string ValueOf(const std::string& scrape, const std::string& family) {
  const std::size_t at = scrape.find("\n" + family + "{");
  if (at == std::string::npos) return "missing";
  const std::size_t end = scrape.find('\n', at + 1);
  const std::string line = scrape.substr(at + 1, end - at - 1);
  return line.substr(line.rfind(' ') + 1);
}

class KestrodUdpTest : public KestrodFixture {};

TEST_F(KestrodUdpTest, RelaysAdmitsCountsAndKeepsSessionsAcrossAReload) {
  const UdpPeer remote("127.0.0.1");
  const UdpPeer other("127.0.0.1");
  const int port = UnusedPort();
  const int metrics = UnusedPort();
  WriteConfig({Row(port, remote.Port())}, "0|No|0|");
  auto kestrod =
      Launch({KESTROD_PATH, "--udp-only", std::to_string(port), "--deny", "127.0.0.2", "-v",
              "--metrics", "127.0.0.1:" + std::to_string(metrics), "--config", config});
  EXPECT_EQ(ready, "ready: 1 mapping active, 0 failed");

  const UdpPeer client("127.0.0.1");
  client.SendTo("127.0.0.1", port, "ping");
  const auto first = remote.Answer("pong");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "ping");
  const auto reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes, "pong");

  // Refused: nothing reaches the remote, and the log tells it once.
  const UdpPeer refused("127.0.0.2");
  for (int i = 0; i < 3; ++i) refused.SendTo("127.0.0.1", port, "let me in");
  EXPECT_FALSE(remote.Receive(std::chrono::milliseconds(200)));
  const auto refusals = [&] {
    const auto lines = kestrod->StderrLines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.rfind("refused: 127.0.0.2:" + std::to_string(refused.Port()) + " on " +
                            std::to_string(port) + "/udp -> ",
                        0) == 0;
    });
  };
  EXPECT_TRUE(Eventually([&] { return refusals() == 1; }));

  std::string scrape;
  EXPECT_TRUE(Eventually([&] {
    scrape = Scrape(metrics);
    return ValueOf(scrape, "kestrod_udp_datagrams_refused_total") == "3";
  })) << scrape;
  EXPECT_EQ(ValueOf(scrape, "kestrod_udp_sessions_open"), "1");
  EXPECT_EQ(ValueOf(scrape, "kestrod_udp_sessions_total"), "1");
  EXPECT_EQ(ValueOf(scrape, "kestrod_udp_received_datagrams_total"), "1");
  EXPECT_EQ(ValueOf(scrape, "kestrod_udp_received_bytes_total"), "4");
  EXPECT_EQ(ValueOf(scrape, "kestrod_udp_sent_datagrams_total"), "1");
  EXPECT_EQ(ValueOf(scrape, "kestrod_udp_sent_bytes_total"), "4");
  if (::access("/usr/bin/promtool", X_OK) == 0) {
    const std::string checked = Output("curl -sS http://127.0.0.1:" + std::to_string(metrics) +
                                       "/metrics | promtool check metrics 2>&1; echo $?");
    EXPECT_EQ(checked, "0\n") << checked;
  }
  EXPECT_EQ(refusals(), 1);

  // An unchanged row keeps its session: the same outbound port.
  kestrod->Signal(SIGHUP);
  EXPECT_EQ(kestrod->WaitForLine("ready:").value_or(""), "ready: 1 mapping active, 0 failed");
  client.SendTo("127.0.0.1", port, "again");
  const auto kept = remote.Receive();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->fromPort, first->fromPort);

  // A changed row ends its sessions: the new remote hears the client.
  dir.Write("Kestro.cfg", {"0|No|0|", Row(port, other.Port())});
  kestrod->Signal(SIGHUP);
  EXPECT_EQ(kestrod->WaitForLine("ready:").value_or(""), "ready: 1 mapping active, 0 failed");
  client.SendTo("127.0.0.1", port, "moved");
  const auto moved = other.Receive();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->bytes, "moved");
  EXPECT_TRUE(Eventually([&] {
    return ValueOf(Scrape(metrics), "kestrod_udp_sessions_total") == "1";  // the new mapping's
  }));
  Stop(*kestrod);
}

// The sum of a family's series in a scrape.
long long SumOf(const std::string& scrape, const std::string& family) {
  long long sum = 0;
  for (std::size_t at = scrape.find("\n" + family + "{"); at != std::string::npos;
       at = scrape.find("\n" + family + "{", at + 1)) {
    const std::size_t end = scrape.find('\n', at + 1);
    const std::string line = scrape.substr(at + 1, end - at - 1);
    sum += std::stoll(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

// Two UDP rows onto each other through a name the table's check cannot
// tell is this machine (the decimal form of 127.0.0.1, which the resolver
// reads without a query): one datagram makes one session, is refused where
// it comes back, and goes no further, where it would otherwise go round
// for good.
TEST_F(KestrodUdpTest, ALoopThroughANameEndsAtItsFirstTurn) {
  const int first = UnusedPort();
  const int second = UnusedPort();
  const int metrics = UnusedPort();
  const std::string loopback = "2130706433";
  WriteConfig({Row(first, second, loopback), Row(second, first, loopback)}, "0|No|0|");
  auto kestrod = Launch({KESTROD_PATH, "--udp-only", std::to_string(first), "--udp-only",
                         std::to_string(second), "--metrics",
                         "127.0.0.1:" + std::to_string(metrics), "--config", config});
  EXPECT_EQ(ready, "ready: 2 mappings active, 0 failed");
  const UdpPeer client("127.0.0.1");
  client.SendTo("127.0.0.1", first, "round and round");
  EXPECT_TRUE(Eventually(
      [&] { return SumOf(Scrape(metrics), "kestrod_udp_datagrams_refused_total") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string scrape = Scrape(metrics);
  EXPECT_EQ(SumOf(scrape, "kestrod_udp_sessions_total"), 1) << scrape;
  EXPECT_EQ(SumOf(scrape, "kestrod_udp_received_datagrams_total"), 1) << scrape;
  Stop(*kestrod);
}

// --udp relays both: the TCP listener stays, the UDP one joins it.
TEST_F(KestrodUdpTest, UdpBesideTcpOnTheSamePort) {
  auto echo = MakeEchoServer();
  const UdpPeer remote("127.0.0.1", echo->Port());
  const int port = UnusedPort();
  WriteConfig({Row(port, echo->Port())}, "0|No|0|");
  auto kestrod = Launch({KESTROD_PATH, "--udp", std::to_string(port), "--config", config});
  EXPECT_EQ(ready, "ready: 2 mappings active, 0 failed");
  {
    RawClient tcp(port);
    tcp.Send("stream");
    EXPECT_EQ(tcp.Receive(6), "stream");
  }
  const UdpPeer client("::1");
  client.SendTo("::1", port, "datagram");
  ASSERT_TRUE(remote.Answer("answer"));
  const auto reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes, "answer");
  EXPECT_EQ(reply->fromIP, "::1");
  Stop(*kestrod);
}

}  // namespace
}  // namespace kestro::testing
