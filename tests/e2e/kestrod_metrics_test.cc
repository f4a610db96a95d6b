// End-to-end tests of what kestrod shows of its work: the counters scraped
// with curl from --metrics while connections come and go, and the status
// line the service manager shows.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kestrod_fixture.h"
#include "tests/e2e/manager_socket.h"
#include "tests/support/peers.h"

namespace kestro::testing {
namespace {

std::string Row(int localPort, int remotePort) {
  return std::to_string(localPort) + "||" + std::to_string(remotePort) + "|127.0.0.1";
}

// What `command` writes on stdout.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// A scrape of `port`'s /metrics with curl: the body, then a line with the
// status code.
std::string Scrape(int port) {
  return Output("curl -sS --max-time 20 -w '\\n%{http_code}' http://127.0.0.1:" +
                std::to_string(port) + "/metrics 2>&1");
}

// One relayed exchange: `size` bytes there and back, then the end.
bool Exchange(int port, std::size_t size, const std::string& from = "127.0.0.1") {
  RawClient client("127.0.0.1", port, from);
  client.Send(std::string(size, 'k'));
  const bool echoed = client.Receive(size).size() == size;
  client.ShutdownSend();
  return client.ReadUntilClosed() && echoed;
}

// The labels of a row mapping `local` to `remote` on 127.0.0.1.
std::string Labels(int local, int remote) {
  return "{local_host=\"\",local_port=\"" + std::to_string(local) +
         "\",remote_host=\"127.0.0.1\",remote_port=\"" + std::to_string(remote) + "\"";
}

class KestrodMetricsTest : public KestrodFixture {};

// After a known sequence every counter says what happened; scrapes taken
// while connections come and go are all answered and parse.
TEST_F(KestrodMetricsTest, CountsAKnownSequenceAndServesItWhileConnectionsComeAndGo) {
  auto echo = MakeEchoServer();
  const int relayed = UnusedPort();
  const int refusedRemote = UnusedPort();
  const int failing = UnusedPort();
  const int metrics = UnusedPort();
  WriteConfig({Row(relayed, echo->Port()), Row(failing, refusedRemote)}, "0|No|0|");
  auto kestrod = Launch({KESTROD_PATH, "--metrics", "127.0.0.1:" + std::to_string(metrics),
                         "--deny", std::to_string(relayed) + "@127.0.0.2", "--config", config});

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Exchange(relayed, 1000));
  EXPECT_FALSE(Exchange(relayed, 10, "127.0.0.2"));
  for (int i = 0; i < 2; ++i) {
    RawClient client(failing);
    EXPECT_TRUE(client.ReadUntilClosed());
  }
  const std::string a = Labels(relayed, echo->Port());
  const std::string b = Labels(failing, refusedRemote);
  const std::vector<std::string> expected = {
      "kestrod_connections_open" + a + "} 0",
      "kestrod_connections_accepted_total" + a + "} 3",
      "kestrod_connections_refused_total" + a + "} 1",
      "kestrod_received_bytes_total" + a + "} 3000",
      "kestrod_sent_bytes_total" + a + "} 3000",
      "kestrod_connections_accepted_total" + b + "} 2",
      "kestrod_connections_open" + b + "} 0",
      "kestrod_connect_failures_total" + b + ",reason=\"refused\"} 2",
      "kestrod_connect_failures_total" + b + ",reason=\"timed_out\"} 0",
      "kestrod_received_bytes_total" + b + "} 0",
      "kestrod_mappings_active 2",
      "kestrod_mappings_failed 0",
      "kestrod_reloads_total 0",
      "kestrod_program_connections_accepted_total 5",
      "kestrod_program_connections_refused_total 1",
  };
  std::string scrape;
  const auto missing = [&] {
    for (const std::string& line : expected) {
      if (scrape.find("\n" + line + "\n") == std::string::npos) return line;
    }
    return std::string();
  };
  EXPECT_TRUE(Eventually([&] {
    scrape = Scrape(metrics);
    return missing().empty();
  })) << "missing "
      << missing() << " in\n"
      << scrape;
  EXPECT_TRUE(scrape.ends_with("\n200")) << scrape;

  // Scrapers at work while clients come and go.
  std::atomic<bool> done{false};
  std::thread traffic([&] {
    while (!done) EXPECT_TRUE(Exchange(relayed, 100));
  });
  std::vector<std::thread> scrapers;
  std::atomic<int> answered{0};
  for (int s = 0; s < 4; ++s) {
    scrapers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        const std::string body = Scrape(metrics);
        if (body.ends_with("\n200") &&
            body.find("# TYPE kestrod_connections_open gauge") != std::string::npos) {
          ++answered;
        }
      }
    });
  }
  for (auto& scraper : scrapers) scraper.join();
  done = true;
  traffic.join();
  EXPECT_EQ(answered, 40);
  if (::access("/usr/bin/promtool", X_OK) == 0) {
    const std::string checked = Output("curl -sS http://127.0.0.1:" + std::to_string(metrics) +
                                       "/metrics | promtool check metrics 2>&1; echo $?");
    EXPECT_EQ(checked, "0\n") << checked;
  }
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

// --metrics on a port that is taken ends kestrod at the start, saying why.
TEST_F(KestrodMetricsTest, AMetricsPortThatIsTakenEndsTheStart) {
  auto holder = MakeEchoServer();
  WriteConfig({}, "0|No|0|");
  ChildProcess kestrod(
      {KESTROD_PATH, "--metrics", "127.0.0.1:" + std::to_string(holder->Port()), "-c", config});
  EXPECT_EQ(kestrod.Wait(), 1);
  const auto errors = kestrod.StderrLines();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(
      errors.front().rfind(
          "kestrod: cannot serve metrics on 127.0.0.1:" + std::to_string(holder->Port()) + ": ", 0),
      0u)
      << errors.front();
}

// The service manager's status line follows the counters, at most once a
// second and only when it changed.
TEST_F(KestrodMetricsTest, TheStatusLineFollowsTheCounters) {
  const ManagerSocket manager(dir.Path() + "/notify");
  const auto next = [&manager] { return manager.Next(); };

  auto echo = MakeEchoServer();
  const int port = UnusedPort();
  WriteConfig({Row(port, echo->Port())}, "0|No|0|");
  ChildProcess kestrod({KESTROD_PATH, "--deny", "127.0.0.2", "--config", config},
                       {manager.Environment()});
  EXPECT_EQ(next(),
            "READY=1\nSTATUS=1 mapping active, 0 failed; 0 connections open, 0 served, "
            "0 refused");
  ASSERT_TRUE(Exchange(port, 10));
  ASSERT_TRUE(Exchange(port, 10));
  EXPECT_FALSE(Exchange(port, 10, "127.0.0.2"));
  const std::string want =
      "STATUS=1 mapping active, 0 failed; 0 connections open, 2 served, 1 "
      "refused";
  std::string status;
  for (int i = 0; i < 5 && status != want; ++i) status = next();
  EXPECT_EQ(status, want);
  kestrod.Signal(SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1") << "no status is sent while nothing changes";
  EXPECT_EQ(kestrod.Wait(), 0);
}

}  // namespace
}  // namespace kestro::testing
