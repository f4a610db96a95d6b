// The work pool: work that blocks holds up no other work beyond the pool's
// size, everything posted runs, and the threads end once idle.

#include "platform/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kestro {
namespace {

class Counted : public PoolWork {
 public:
  Counted(std::atomic<int>& runs, std::shared_future<void> release)
      : runs_(runs), release_(std::move(release)) {}
  void Run() override {
    release_.wait();
    runs_.fetch_add(1);
  }

 private:
  std::atomic<int>& runs_;
  std::shared_future<void> release_;
};

void WaitUntil(const std::function<bool()>& done) {
  // A bound on the wait only, so that a broken pool fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(WorkPool, BlockedWorkHoldsUpOnlyItsThreadAndEverythingRuns) {
  auto* pool = new WorkPool;  // kept if a thread should outlive the test
  std::promise<void> open;
  const std::shared_future<void> release = open.get_future().share();
  std::atomic<int> blockedRuns{0};
  std::atomic<int> freeRuns{0};
  std::promise<void> never;  // set at the end
  const std::shared_future<void> later = never.get_future().share();
  // As many blocked as the pool has threads, less one: the last thread is
  // still free for the rest.
  for (std::size_t i = 0; i + 1 < WorkPool::kMaxThreads; ++i) {
    pool->Post(std::make_unique<Counted>(blockedRuns, later));
  }
  open.set_value();
  for (int i = 0; i < 100; ++i) pool->Post(std::make_unique<Counted>(freeRuns, release));
  WaitUntil([&] { return freeRuns.load() == 100; });
  EXPECT_EQ(freeRuns.load(), 100);
  EXPECT_LE(pool->ThreadCount(), WorkPool::kMaxThreads);
  never.set_value();
  WaitUntil([&] { return blockedRuns.load() == static_cast<int>(WorkPool::kMaxThreads) - 1; });
  EXPECT_EQ(blockedRuns.load(), static_cast<int>(WorkPool::kMaxThreads) - 1);
  WaitUntil([&] { return pool->ThreadCount() == 0; });
  EXPECT_EQ(pool->ThreadCount(), 0u) << "idle threads did not end";
  if (pool->ThreadCount() == 0) delete pool;
}

}  // namespace
}  // namespace kestro
