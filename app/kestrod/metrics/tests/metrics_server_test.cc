#include "app/kestrod/metrics/metrics_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/kestrod/metrics/metrics_text.h"
#include "tests/support/peers.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::RawClient;

// Short enough for the tests that wait them out, long enough for a head
// sent at once under the sanitizers.
ScrapeLimits ShortLimits() {
  ScrapeLimits limits;
  limits.head.time = 1500ms;
  return limits;
}

// Whether bytes (or the end) come on `client` within `wait`.
bool Readable(const RawClient& client, std::chrono::milliseconds wait) {
  pollfd watched{client.Fd(), POLLIN, 0};
  return ::poll(&watched, 1, static_cast<int>(wait.count())) > 0;
}

std::string StatusLineOf(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

std::string BodyOf(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

class MetricsServerTest : public ::testing::Test {
 protected:
  MetricsServerTest() {
    program->Applied(1, 0);
    const auto mapping = ProgramCounters::AddMapping(program, {"", 8080, "10.0.0.5", 80});
    mapping->Accepted();
    mappings.push_back(mapping);
  }

  // Starts `server` on 127.0.0.1 at a port the system picks.
  void Start(MetricsServer& metrics) { ASSERT_EQ(metrics.Start("127.0.0.1", 0), ""); }

  // Sends `request` in its pieces, each after the last has been read (no
  // answer may come before the whole head), and returns all that comes
  // back until the server closes.
  std::string Exchange(int port, const std::vector<std::string>& pieces) {
    RawClient client(port);
    EXPECT_TRUE(client.Connected());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      client.Send(pieces[i]);
      if (i + 1 < pieces.size()) {
        EXPECT_FALSE(Readable(client, 50ms)) << "answered before the whole head: " << pieces[i];
      }
    }
    std::string answer;
    EXPECT_TRUE(client.ReadUntilClosed(&answer));
    return answer;
  }

  const std::shared_ptr<ProgramCounters> program = std::make_shared<ProgramCounters>();
  std::vector<std::shared_ptr<MappingCounters>> mappings;
};

TEST_F(MetricsServerTest, AnswersEachRequestAndCloses) {
  struct Case {
    std::vector<std::string> pieces;
    const char* statusLine;
    bool exposition;  // the body is the exposition
  };
  const std::vector<Case> cases = {
      {{"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, "HTTP/1.1 200 OK", true},
      {{"GET /metrics?x=1 HTTP/1.1\r\n\r\n"}, "HTTP/1.1 200 OK", true},
      {{"GET /metrics HTTP/1.0\r\n\r\n"}, "HTTP/1.1 200 OK", true},
      {{"GET /met", "rics HTTP/1.1\r\n", "Host: a\r\n", "\r", "\n"}, "HTTP/1.1 200 OK", true},
      {{"HEAD /metrics HTTP/1.1\r\n\r\n"}, "HTTP/1.1 200 OK", false},
      {{"GET / HTTP/1.1\r\n\r\n"}, "HTTP/1.1 404 Not Found", false},
      {{"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
       "HTTP/1.1 405 Method Not Allowed",
       false},
      {{"garbage\r\n\r\n"}, "HTTP/1.1 400 Bad Request", false},
      {{"GET /metrics HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"}, "HTTP/1.1 200 OK", true},
  };
  MetricsServer metrics(program, ShortLimits());
  Start(metrics);
  for (const Case& c : cases) {
    const std::string answer = Exchange(metrics.Port(), c.pieces);
    EXPECT_EQ(StatusLineOf(answer), c.statusLine) << c.pieces.front();
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    if (c.exposition) {
      EXPECT_EQ(BodyOf(answer), MetricsExposition(*program)) << c.pieces.front();
      EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
                std::string::npos)
          << answer;
      EXPECT_NE(answer.find("\r\nContent-Length: " +
                            std::to_string(MetricsExposition(*program).size()) + "\r\n"),
                std::string::npos)
          << answer;
    }
  }
}

// A head is read to its limit and no further; one byte more is refused.
TEST_F(MetricsServerTest, RefusesAHeadOverItsLimit) {
  struct Case {
    std::size_t headSize;
    std::string endOfHead;  // empty: the head never ends
    const char* statusLine;
  };
  const std::vector<Case> cases = {
      {4096, "\r\n\r\n", "HTTP/1.1 200 OK"},
      {4097, "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {4097, "", "HTTP/1.1 431 Request Header Fields Too Large"},
      {20000, "", "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  MetricsServer metrics(program, ShortLimits());
  Start(metrics);
  for (const Case& c : cases) {
    std::string head = "GET /metrics HTTP/1.1\r\nX-Pad: ";
    head.resize(c.headSize - c.endOfHead.size(), 'p');
    const std::string answer = Exchange(metrics.Port(), {head + c.endOfHead});
    EXPECT_EQ(StatusLineOf(answer), c.statusLine) << c.headSize;
  }
}

// The time for the head is for all of it: bytes that keep coming, slower
// than a head should, do not keep the connection open.
TEST_F(MetricsServerTest, ClosesAClientThatTricklesItsHead) {
  MetricsServer metrics(program, ShortLimits());
  Start(metrics);
  RawClient client(metrics.Port());
  ASSERT_TRUE(client.Connected());
  const std::string start = "GET /metrics HTTP/1.1\r\nX-Slow: ";
  client.Send(start);
  bool closed = false;
  std::string answer;
  // Far less than the head may have, however long the server took.
  for (int sent = 0; sent < 300 && !closed; ++sent) {
    if (::send(client.Fd(), "s", 1, MSG_NOSIGNAL) != 1) break;  // closed under the send
    if (Readable(client, 100ms)) closed = client.ReadUntilClosed(&answer);
  }
  if (!closed) closed = client.ReadUntilClosed(&answer);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer, "") << "a head that never came gets no answer";
}

// A client that connects and sends nothing holds its place for the head's
// time at most.
TEST_F(MetricsServerTest, ClosesAClientThatSendsNothing) {
  MetricsServer metrics(program, ShortLimits());
  Start(metrics);
  RawClient idle(metrics.Port());
  std::string answer;
  EXPECT_TRUE(idle.ReadUntilClosed(&answer));
  EXPECT_EQ(answer, "");
}

// The length of the accept queue of the IPv4 socket listening on `port`
// (for a listening socket the system shows it as rx_queue); -1 when there
// is none.
int AcceptQueueOf(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const std::size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

// Scrapers beyond the server's few places wait to be accepted instead of
// taking threads; idle ones lose their place when their time is up, and
// every scraper is answered or closed.
TEST_F(MetricsServerTest, ManyScrapersAtOnceWaitForAPlace) {
  constexpr int kIdle = 2 * MetricsServer::kConnectionsAtOnce;
  constexpr int kScraping = 12;
  MetricsServer metrics(program, ShortLimits());
  Start(metrics);
  std::vector<std::unique_ptr<RawClient>> idle;
  std::vector<std::unique_ptr<RawClient>> scraping;
  // The idle ones first: the accept queue is served in order, so they take
  // every place and hold it for their head's time.
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(metrics.Port()));
    ASSERT_TRUE(idle.back()->Connected());
  }
  for (int i = 0; i < kScraping; ++i) {
    scraping.push_back(std::make_unique<RawClient>(metrics.Port()));
    ASSERT_TRUE(scraping.back()->Connected());
    scraping.back()->Send("GET /metrics HTTP/1.1\r\n\r\n");
  }
  EXPECT_TRUE(Eventually([&] {
    return AcceptQueueOf(metrics.Port()) == kIdle + kScraping - MetricsServer::kConnectionsAtOnce;
  })) << "accepted beyond the places: the queue holds "
      << AcceptQueueOf(metrics.Port());

  for (auto& client : scraping) {
    std::string answer;
    EXPECT_TRUE(client->ReadUntilClosed(&answer));
    EXPECT_EQ(StatusLineOf(answer), "HTTP/1.1 200 OK");
  }
  for (auto& client : idle) {
    std::string answer;
    EXPECT_TRUE(client->ReadUntilClosed(&answer));
    EXPECT_EQ(answer, "");
  }
  EXPECT_EQ(StatusLineOf(Exchange(metrics.Port(), {"GET /metrics HTTP/1.1\r\n\r\n"})),
            "HTTP/1.1 200 OK")
      << "served again once they are gone";
}

// Idle clients that connected first hold places, but not all of them: a
// scraper that comes after two dozen of them is answered while they are
// all still held.
TEST_F(MetricsServerTest, AScrapeIsAnsweredWhileIdleClientsHoldTheirPlaces) {
  constexpr int kIdle = 24;
  static_assert(kIdle < MetricsServer::kConnectionsAtOnce);
  ScrapeLimits limits;
  limits.head.time = 60s;  // they would hold their places for a minute
  MetricsServer metrics(program, limits);
  Start(metrics);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(metrics.Port()));
    ASSERT_TRUE(idle.back()->Connected());
  }
  EXPECT_EQ(StatusLineOf(Exchange(metrics.Port(), {"GET /metrics HTTP/1.1\r\n\r\n"})),
            "HTTP/1.1 200 OK");
  for (auto& client : idle) EXPECT_FALSE(Readable(*client, 0ms)) << "still held";
}

// Stopping the server ends the connections it serves, a client that
// waits in the middle of its head included.
TEST_F(MetricsServerTest, StoppingEndsTheConnectionsServed) {
  auto metrics = std::make_unique<MetricsServer>(program);  // the head's full 2 s
  Start(*metrics);
  RawClient waiting(metrics->Port());
  waiting.Send("GET /metrics HTTP/1.1\r\n");
  EXPECT_FALSE(Readable(waiting, 50ms));
  metrics.reset();
  std::string answer;
  EXPECT_TRUE(waiting.ReadUntilClosed(&answer));
  EXPECT_EQ(answer, "");
}

TEST_F(MetricsServerTest, ServesOnIPv6) {
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  MetricsServer metrics(program, ShortLimits());
  ASSERT_EQ(metrics.Start("::1", 0), "");
  RawClient client("::1", metrics.Port());
  client.Send("GET /metrics HTTP/1.1\r\n\r\n");
  std::string answer;
  EXPECT_TRUE(client.ReadUntilClosed(&answer));
  EXPECT_EQ(StatusLineOf(answer), "HTTP/1.1 200 OK");
}

TEST_F(MetricsServerTest, AStartThatFailsSaysWhy) {
  MetricsServer first(program, ShortLimits());
  Start(first);
  const int taken = first.Port();
  struct Case {
    std::string host;
    int port;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", taken,
       "cannot serve metrics on 127.0.0.1:" + std::to_string(taken) +
           ": Could not bind socket. Address and port are already in use."},
      {"localhost", 0, "cannot serve metrics on localhost:0: not an IPv4 or IPv6 address"},
      {"192.0.2.1", 0,
       "cannot serve metrics on 192.0.2.1:0: Socket Error # 10049 Cannot assign requested "
       "address."},
  };
  for (const Case& c : cases) {
    MetricsServer second(program, ShortLimits());
    EXPECT_EQ(second.Start(c.host, c.port), c.failure);
    EXPECT_EQ(second.Port(), 0);
    // A failed start leaves it ready for another.
    EXPECT_EQ(second.Start("127.0.0.1", 0), "");
    EXPECT_NE(second.Port(), 0);
  }
}

}  // namespace
}  // namespace kestro
