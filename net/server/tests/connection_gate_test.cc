#include "net/server/connection_gate.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/server/peer_thread.h"
#include "net/server/tcp_server.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "tests/support/echo_clients.h"
#include "tests/support/peers.h"
#include "tests/support/sync.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::RawClient;

// The notices a gate gave, in order.
class Notices {
 public:
  void Add(GateState state) {
    MutexLock lock(mutex_);
    states_.push_back(state);
  }
  std::vector<GateState> States() {
    MutexLock lock(mutex_);
    return states_;
  }

 private:
  Mutex mutex_;
  std::vector<GateState> states_ GUARDED_BY(mutex_);
};

int ConnectionCount(const TIdTCPServer& server) {
  int count = 0;
  for (Component* component : server.Components()) {
    if (dynamic_cast<TIdTCPServerConnection*>(component) != nullptr) ++count;
  }
  return count;
}

// Two servers share a limit of two connections. Clients beyond it wait in
// the accept queue, neither accepted nor refused, and are served as soon as
// a connection on either server ends. A server stopped while its listener
// waits at the full gate ends at once, not after its listener's poll time.
TEST(ConnectionGateTest, ServersSharingAGateAcceptNoMoreThanItsLimit) {
  const auto gate = std::make_shared<ConnectionGate>(2);
  Notices notices;
  gate->OnFullChange = [&](GateState state) { notices.Add(state); };
  std::vector<std::unique_ptr<TIdTCPServer>> servers;
  for (int i = 0; i < 2; ++i) {
    auto server = std::make_unique<TIdTCPServer>(nullptr);
    server->OnExecute = [](ServedConnection& served) {
      TIdTCPServerConnection& connection = served.Connection();
      const std::string chunk = connection.ReadAvailable();
      if (!chunk.empty()) connection.WriteText(chunk);
    };
    server->Gate = gate;
    server->AcceptPollTime = 600000;  // only the gate's own wake-ups count
    TIdSocketHandle& binding = server->Bindings().AddBinding();
    binding.SetIP("127.0.0.1");
    binding.SetPort(0);
    server->SetActive(true);
    servers.push_back(std::move(server));
  }
  const auto port = [&](int server) { return servers[server]->Bindings().BindingAt(0).Port(); };
  const auto connections = [&] {
    return ConnectionCount(*servers[0]) + ConnectionCount(*servers[1]);
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(port(i % 2)));
    ASSERT_TRUE(clients.back()->Connected()) << "a waiting client is queued, not refused";
    clients.back()->Send("e");
  }
  std::vector<bool> served(4, false);
  // Which clients come first is up to the listeners.
  const auto serve = [&](int count, std::chrono::milliseconds wait) {
    return testing::AwaitEchoes(clients, served, count, wait);
  };
  EXPECT_TRUE(serve(2, 20s));
  EXPECT_FALSE(serve(3, 300ms)) << "accepted beyond the limit";
  EXPECT_EQ(connections(), 2);
  EXPECT_EQ(gate->Open(), 2);

  const int first =
      static_cast<int>(std::find(served.begin(), served.end(), true) - served.begin());
  clients[first].reset();  // a place comes free; either listener may take it
  EXPECT_TRUE(serve(3, 20s)) << "no waiting client was served";
  EXPECT_FALSE(serve(4, 300ms)) << "accepted beyond the limit";
  const int loser =
      static_cast<int>(std::find(served.begin(), served.end(), false) - served.begin());
  const int winner = 1 - loser % 2;  // the server that goes on

  // The gate is full again; the loser's listener waits at it.
  TIdTCPServer& idle = *servers[loser % 2];
  auto stopped = std::async(std::launch::async, [&] { idle.SetActive(false); });
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready)
      << "the listener waiting at the gate did not see the stop";
  stopped.wait();
  EXPECT_TRUE(clients[loser]->ReadUntilClosed()) << "its queued client goes with its socket";
  // A peer takes its connection from the server a moment before it
  // destroys it, which gives the place back.
  EXPECT_TRUE(Eventually([&] { return gate->Open() == ConnectionCount(*servers[winner]); }))
      << "the stopped server's connections gave their places back";
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return gate->Open() == 0; }));
  for (auto& server : servers) server->SetActive(false);
  const std::vector<GateState> told = notices.States();
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(told.front(), GateState::kFull) << "the first notice says the gate is full";
  for (std::size_t i = 1; i < told.size(); ++i) EXPECT_NE(told[i], told[i - 1]);
}

// A notice that does not return (its output stalled) holds up only the
// thread that gives it: the others take and give back places meanwhile,
// and their changes are told after it, in order.
TEST(ConnectionGateTest, ANoticeThatDoesNotReturnHoldsUpNoOtherThread) {
  const auto gate = std::make_shared<ConnectionGate>(2);
  Notices notices;
  test_support::Event inFirstNotice;
  test_support::Event release;
  gate->OnFullChange = [&](GateState state) {
    notices.Add(state);
    if (inFirstNotice.IsSet()) return;
    inFirstNotice.Set();
    EXPECT_TRUE(release.Wait());
  };
  std::unique_ptr<ConnectionGate::Place> first = gate->TryTake();
  ASSERT_TRUE(first);
  first->Keep();
  std::unique_ptr<ConnectionGate::Place> last = gate->TryTake();
  ASSERT_TRUE(last);
  auto filling = std::async(std::launch::async, [&] { last->Keep(); });
  ASSERT_TRUE(inFirstNotice.Wait());

  auto others = std::async(std::launch::async, [&] {
    EXPECT_FALSE(gate->TryTake()) << "the gate is full";
    first.reset();
    EXPECT_TRUE(gate->WaitForPlace(0ms, [] { return false; }));
    std::unique_ptr<ConnectionGate::Place> again = gate->TryTake();
    EXPECT_TRUE(again);
    if (again) again->Keep();
    EXPECT_EQ(gate->Open(), 2);
    gate->WakeAll();
  });
  const bool othersWentOn = others.wait_for(test_support::kHangGuard) == std::future_status::ready;
  release.Set();
  filling.wait();
  others.wait();
  ASSERT_TRUE(othersWentOn) << "a notice that did not return held up the other threads";
  last.reset();
  EXPECT_EQ(notices.States(), (std::vector<GateState>{GateState::kFull, GateState::kPlaceFree,
                                                      GateState::kFull, GateState::kPlaceFree}));
  EXPECT_EQ(gate->Open(), 0);
}

// Threads that fill and free a gate of one place as fast as they can: every
// change is told, one notice at a time, and the notices alternate from
// kFull on, so the last one tells the state the gate is left in.
TEST(ConnectionGateTest, NoticesComeOneAtATimeInTheOrderOfTheChanges) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  const auto gate = std::make_shared<ConnectionGate>(1);
  Notices notices;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  gate->OnFullChange = [&](GateState state) {
    if (++inside > 1) overlapped = true;
    notices.Add(state);
    std::this_thread::yield();
    --inside;
  };
  std::atomic<int> kept{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        std::unique_ptr<ConnectionGate::Place> place = gate->TryTake();
        if (!place) continue;
        place->Keep();
        ++kept;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped) << "two notices were given at once";
  const std::vector<GateState> told = notices.States();
  ASSERT_EQ(told.size(), 2u * static_cast<std::size_t>(kept.load())) << "a change went untold";
  for (std::size_t i = 0; i < told.size(); ++i) {
    ASSERT_EQ(told[i], i % 2 == 0 ? GateState::kFull : GateState::kPlaceFree) << "notice " << i;
  }
}

}  // namespace
}  // namespace kestro
