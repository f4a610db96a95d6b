#include "app/kestrod/counting/counting.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/kestrod/output/connection_log.h"
#include "app/kestrod/output/event_chain.h"
#include "app/kestrod/output/tests/recorded_lines.h"
#include "engine/mapped_port.h"
#include "net/server/thread_mgr_default.h"
#include "tests/support/peers.h"

namespace kestro {
namespace {

using testing::Eventually;
using testing::RawClient;

// What one mapping's counters hold.
struct Counts {
  std::int64_t open = 0;
  std::int64_t accepted = 0;
  std::int64_t refused = 0;
  std::int64_t dropped = 0;
  std::int64_t fromClients = 0;
  std::int64_t toClients = 0;
  std::vector<std::int64_t> failures = {0, 0, 0, 0};  // by ConnectFailure

  bool operator==(const Counts&) const = default;
};

Counts CountsOf(const MappingCounters& counters) {
  Counts counts;
  counts.open = counters.Open();
  counts.accepted = counters.AcceptedTotal();
  counts.refused = counters.RefusedTotal();
  counts.dropped = counters.DroppedTotal();
  counts.fromClients = counters.BytesFromClients();
  counts.toClients = counters.BytesToClients();
  for (std::size_t kind = 0; kind < kConnectFailureKinds; ++kind) {
    counts.failures[kind] = counters.ConnectFailures(static_cast<ConnectFailure>(kind));
  }
  return counts;
}

void PrintTo(const Counts& counts, std::ostream* out) {
  *out << "open " << counts.open << ", accepted " << counts.accepted << ", refused "
       << counts.refused << ", dropped " << counts.dropped << ", from clients "
       << counts.fromClients << ", to clients " << counts.toClients << ", connect failures";
  for (const std::int64_t failures : counts.failures) *out << ' ' << failures;
}

// Waits for the counters to come to `expected`, then compares them, so a
// mismatch shows what they hold.
void ExpectCounts(const MappingCounters& counters, const Counts& expected) {
  Eventually([&] { return CountsOf(counters) == expected; });
  EXPECT_EQ(CountsOf(counters), expected);
}

// A remote that reads a request "SIZE:...\n" and answers with SIZE bytes,
// then closes: the bytes each way are known exactly.
void AnswerWithTheSizeAsked(int fd) {
  std::string request;
  char chunk[65536];
  while (request.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    request.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string answer(std::stoul(request), 'r');
  std::size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// A request of `size` bytes that asks for `answer` bytes.
std::string RequestOf(std::size_t size, std::size_t answer) {
  std::string request = std::to_string(answer) + ":";
  request.resize(size - 1, 'q');
  return request + "\n";
}

class CountingTest : public ::testing::Test {
 protected:
  // A mapper on 127.0.0.1 to `remotePort`, counting into `counters`.
  std::unique_ptr<TIdMappedPortTCP> MapperTo(int remotePort,
                                             std::shared_ptr<MappingCounters> counters) {
    auto mapper = std::make_unique<TIdMappedPortTCP>(nullptr);
    mapper->MappedHost = "127.0.0.1";
    mapper->MappedPort = remotePort;
    mapper->Bindings().AddBinding().SetIP("127.0.0.1");  // port 0: the system picks one
    // The log first, as the daemon attaches it: the two share the events.
    AttachConnectionLog(*mapper, lines);
    AttachCounters(*mapper, std::move(counters));
    mapper->SetActive(true);
    return mapper;
  }

  std::shared_ptr<MappingCounters> AddMapping(int remotePort) {
    return ProgramCounters::AddMapping(program, {"127.0.0.1", 0, "127.0.0.1", remotePort});
  }

  static int PortOf(TIdMappedPortTCP& mapper) { return mapper.Bindings().BindingAt(0).Port(); }

  const std::shared_ptr<ProgramCounters> program = std::make_shared<ProgramCounters>();
  const std::shared_ptr<testing::RecordedLines> lines = std::make_shared<testing::RecordedLines>();
};

TEST_F(CountingTest, CountsRelayedAndRefusedConnectsWithTheBytesEachWay) {
  struct Exchange {
    std::size_t fromClient;
    std::size_t toClient;
  };
  // Small and large both ways: large ones go on past the relay's first
  // exchanges.
  const std::vector<Exchange> exchanges = {{3, 1}, {5, 11}, {300000, 7}, {9, 500000}};
  testing::ScriptedServer remote(AnswerWithTheSizeAsked);
  const auto relayed = AddMapping(remote.Port());
  const auto relaying = MapperTo(remote.Port(), relayed);
  const int refusingPort = testing::UnusedPort();
  const auto refused = AddMapping(refusingPort);
  const auto refusing = MapperTo(refusingPort, refused);

  Counts expectRelayed;
  for (const Exchange& exchange : exchanges) {
    RawClient client(PortOf(*relaying));
    ASSERT_TRUE(client.Connected());
    client.Send(RequestOf(exchange.fromClient, exchange.toClient));
    EXPECT_EQ(client.Receive(exchange.toClient).size(), exchange.toClient);
    EXPECT_TRUE(client.ReadUntilClosed());
    expectRelayed.accepted += 1;
    expectRelayed.fromClients += static_cast<std::int64_t>(exchange.fromClient);
    expectRelayed.toClients += static_cast<std::int64_t>(exchange.toClient);
  }
  constexpr int kRefusedConnects = 2;
  for (int i = 0; i < kRefusedConnects; ++i) {
    RawClient client(PortOf(*refusing));
    ASSERT_TRUE(client.Connected());
    EXPECT_TRUE(client.ReadUntilClosed());
  }

  ExpectCounts(*relayed, expectRelayed);
  Counts expectRefused;
  expectRefused.accepted = kRefusedConnects;
  expectRefused.failures[static_cast<std::size_t>(ConnectFailure::kRefused)] = kRefusedConnects;
  ExpectCounts(*refused, expectRefused);
  EXPECT_EQ(program->AcceptedTotal(), static_cast<std::int64_t>(exchanges.size()) + 2);
  EXPECT_EQ(program->Open(), 0);
  EXPECT_EQ(program->RefusedTotal(), 0) << "no access rules here";
  // The log saw every connection through the same events: accepted,
  // connected or connect failed, closed.
  EXPECT_TRUE(Eventually(
      [&] { return lines->Of(Stream::kErr).size() == 3 * (exchanges.size() + kRefusedConnects); }));
}

TEST_F(CountingTest, ConnectionsStillOpenAreCountedOpen) {
  const auto echo = testing::MakeEchoServer();
  const auto counters = AddMapping(echo->Port());
  const auto mapper = MapperTo(echo->Port(), counters);
  {
    RawClient first(PortOf(*mapper));
    RawClient second(PortOf(*mapper));
    for (RawClient* client : {&first, &second}) {
      client->Send("ping");
      EXPECT_EQ(client->Receive(4), "ping");
    }
    EXPECT_EQ(counters->Open(), 2);
    EXPECT_EQ(program->Open(), 2);
  }
  Counts expected;
  expected.accepted = 2;
  expected.fromClients = 8;
  expected.toClients = 8;
  ExpectCounts(*counters, expected);
}

// A connection that fails in OnConnect never gets to its connect: it has no
// record, and its OnDisconnect still runs. Counted as accepted only when
// the counting's own handler ran; ended then, and only then.
enum class FailingHandler { kBefore, kAfter };

class CountingFailedAcceptTest : public CountingTest,
                                 public ::testing::WithParamInterface<FailingHandler> {};

TEST_P(CountingFailedAcceptTest, EveryCountedAcceptEndsOnce) {
  const auto echo = testing::MakeEchoServer();
  const auto counters = AddMapping(echo->Port());
  auto mapper = std::make_unique<TIdMappedPortTCP>(nullptr);
  mapper->MappedHost = "127.0.0.1";
  mapper->MappedPort = echo->Port();
  mapper->Bindings().AddBinding().SetIP("127.0.0.1");
  const TIdServerThreadEvent fail = [](ServedConnection&) {
    throw std::runtime_error("a handler failed");
  };
  if (GetParam() == FailingHandler::kBefore) AddHandler(mapper->OnConnect, fail);
  AttachCounters(*mapper, counters);
  if (GetParam() == FailingHandler::kAfter) AddHandler(mapper->OnConnect, fail);
  mapper->SetActive(true);

  constexpr int kConnections = 3;
  for (int i = 0; i < kConnections; ++i) {
    RawClient client(PortOf(*mapper));
    ASSERT_TRUE(client.Connected());
    EXPECT_TRUE(client.ReadUntilClosed());
  }
  // Every OnDisconnect has run once the peers have left, so an end counted
  // without its accept would show below.
  ASSERT_TRUE(Eventually([&] {
    MutexLock lock(mapper->PeerThreads()->Lock());
    return mapper->PeerThreads()->Connections().empty();
  }));
  Counts expected;
  expected.accepted = GetParam() == FailingHandler::kAfter ? kConnections : 0;
  ExpectCounts(*counters, expected);
  EXPECT_EQ(echo->Accepted(), 0) << "no connect was made";
}

INSTANTIATE_TEST_SUITE_P(Counting, CountingFailedAcceptTest,
                         ::testing::Values(FailingHandler::kBefore, FailingHandler::kAfter),
                         [](const ::testing::TestParamInfo<FailingHandler>& handler) {
                           return handler.param == FailingHandler::kBefore ? "HandlerBefore"
                                                                           : "HandlerAfter";
                         });

// A manager that cannot make a thread, as when the system has none left.
class NoThreads : public TIdThreadMgrDefault {
 public:
  NoThreads() : TIdThreadMgrDefault(nullptr) {}
  TIdThread* AcquireThread() override { throw std::runtime_error("no thread to be had"); }
};

// A client accepted while no thread can be had is closed unserved: it is
// counted as dropped, not as accepted, and the log names it.
TEST_F(CountingTest, AClientNoThreadCanServeIsCountedAndLoggedAsDropped) {
  const auto echo = testing::MakeEchoServer();
  const auto counters = AddMapping(echo->Port());
  NoThreads manager;
  auto mapper = std::make_unique<TIdMappedPortTCP>(nullptr);
  mapper->MappedHost = "127.0.0.1";
  mapper->MappedPort = echo->Port();
  mapper->Bindings().AddBinding().SetIP("127.0.0.1");
  mapper->SetThreadMgr(&manager);
  AttachCounters(*mapper, counters);
  AttachDropLog(*mapper, lines);
  mapper->SetActive(true);
  {
    RawClient client(PortOf(*mapper));
    ASSERT_TRUE(client.Connected());
    EXPECT_TRUE(client.ReadUntilClosed()) << "the client was not closed";
  }
  Counts expected;
  expected.dropped = 1;
  ExpectCounts(*counters, expected);
  ASSERT_TRUE(Eventually([&] { return !lines->Of(Stream::kErr).empty(); }));
  const std::string line = lines->Of(Stream::kErr).front();
  EXPECT_EQ(line.rfind("dropped: 127.0.0.1:", 0), 0u) << line;
  EXPECT_NE(line.find(" on " + std::to_string(PortOf(*mapper)) + " -> "), std::string::npos)
      << line;
  EXPECT_EQ(echo->Accepted(), 0);
  mapper.reset();
}

}  // namespace
}  // namespace kestro
