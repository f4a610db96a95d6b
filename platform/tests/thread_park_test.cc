#include "platform/thread_park.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <utility>

#include "platform/thread.h"
#include "tests/support/sync.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using test_support::Counter;
using test_support::Event;

// What a thread leaves behind, kept outside it: it may destroy itself.
struct Trace {
  Counter runs;
  Event destroyed;
  std::atomic<bool> destroyedOnOwnThread{false};
};

// Runs the work it was handed, then parks for more.
class ParkingThread : public TThread {
 public:
  ParkingThread(std::shared_ptr<ThreadPark> park, std::function<void()> work, Trace& trace)
      : TThread(true), park_(std::move(park)), work_(std::move(work)), trace_(trace) {}
  ~ParkingThread() override {
    FinishBeforeDestruction();
    trace_.destroyedOnOwnThread = IsCallingThread();
    trace_.destroyed.Set();
  }

  // Only while the thread waits at its closed gate: taken off the park, or
  // not started yet. Opening the gate publishes the work to the thread.
  void Hand(std::function<void()> work) { work_ = std::move(work); }

 protected:
  void ThreadBody() override {
    ParkWhenDone(park_);
    if (work_) work_();
    trace_.runs.Add();
  }

 private:
  const std::shared_ptr<ThreadPark> park_;
  std::function<void()> work_;
  Trace& trace_;
};

ParkingThread* StartThread(const std::shared_ptr<ThreadPark>& park, Trace& trace,
                           std::function<void()> work = {}) {
  auto* thread = new ParkingThread(park, std::move(work), trace);
  thread->Resume();
  return thread;
}

// Waits until the park holds `count` threads: a hang guard, not a measure.
bool WaitForParked(const ThreadPark& park, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + test_support::kHangGuard;
  while (park.Count() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A parked thread that has waited its idle time leaves the park at the very
// moment its owner may take it. Whichever wins, the thread is either handed
// out and runs its new work exactly once, or gone for good and never run:
// never both, never neither. Built to be run under the thread sanitizer too.
TEST(ThreadPark, IdleTimeOutRacingATakeHandsOutOrEndsTheThreadNeverBoth) {
  constexpr auto kIdle = 5ms;
  auto park = std::make_shared<ThreadPark>(4, kIdle);
  constexpr int kRounds = 200;
  std::deque<Trace> traces;  // stable addresses for threads that destroy themselves
  std::minstd_rand random(7);
  int taken = 0;
  int left = 0;
  ParkingThread* thread = nullptr;
  for (int round = 0; round < kRounds && !::testing::Test::HasFailure(); ++round) {
    if (thread == nullptr) thread = StartThread(park, traces.emplace_back());
    Trace& trace = traces.back();
    // Seen parked, so that an empty park below means it has left. A thread
    // that parks and leaves before it is seen is simply replaced.
    const auto deadline = std::chrono::steady_clock::now() + test_support::kHangGuard;
    while (park->Count() == 0 && !trace.destroyed.IsSet()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the thread never parked";
      std::this_thread::yield();
    }
    const int runsBefore = trace.runs.Value();  // counted before it parked
    if (park->Count() == 0) {
      ASSERT_TRUE(trace.destroyed.Wait());
      thread = nullptr;
      continue;
    }
    // Up to twice the idle time, so that either side may win.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 10000));
    TThread* handedOut = park->Take();
    if (handedOut != nullptr) {
      ASSERT_EQ(handedOut, thread);
      ++taken;
      std::atomic<int> ran{0};
      thread->Hand([&ran] { ++ran; });
      thread->Resume();
      ASSERT_TRUE(trace.runs.WaitForAtLeast(runsBefore + 1));
      EXPECT_EQ(ran.load(), 1);  // it may have parked and left again since
    } else {
      ++left;
      ASSERT_TRUE(trace.destroyed.Wait()) << "a thread that left the park never ended";
      EXPECT_TRUE(trace.destroyedOnOwnThread);
      EXPECT_EQ(trace.runs.Value(), runsBefore) << "a thread that left ran again";
      thread = nullptr;
    }
  }
  std::printf("[ park     ] %d taken, %d left on their own\n", taken, left);
  park->Close();
  for (Trace& trace : traces) EXPECT_TRUE(trace.destroyed.Wait());
}

// The owner closes the park while one thread is parked and another still
// runs its body: the parked one is ended and destroyed by Close, without
// running again; the running one finds the park closed when it is done and
// destroys itself, though the owner has let go of the park meanwhile.
TEST(ThreadPark, ClosingWhileAThreadStillRunsEndsThatThreadWhenItIsDone) {
  auto park = std::make_shared<ThreadPark>(4, 60s);
  Trace parkedTrace;
  StartThread(park, parkedTrace);
  ASSERT_TRUE(WaitForParked(*park, 1));

  Trace runningTrace;
  Event inBody;
  Event release;
  StartThread(park, runningTrace, [&] {
    inBody.Set();
    EXPECT_TRUE(release.Wait());
  });
  ASSERT_TRUE(inBody.Wait());

  park->Close();
  EXPECT_TRUE(parkedTrace.destroyed.IsSet()) << "Close waits for the parked threads";
  EXPECT_FALSE(parkedTrace.destroyedOnOwnThread);
  EXPECT_EQ(parkedTrace.runs.Value(), 1);
  EXPECT_EQ(park->Count(), 0u);
  std::weak_ptr<ThreadPark> watch = park;
  park.reset();  // the running thread holds the last reference now

  release.Set();
  ASSERT_TRUE(runningTrace.destroyed.Wait()) << "the thread did not end after its body";
  EXPECT_TRUE(runningTrace.destroyedOnOwnThread);
  EXPECT_EQ(runningTrace.runs.Value(), 1);
  // The thread lets go of the park after it has destroyed itself.
  const auto deadline = std::chrono::steady_clock::now() + test_support::kHangGuard;
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(watch.expired()) << "the park outlived its last thread";
}

// A full park turns threads away: they end instead. The count is read once
// every thread has finished its body and has either parked or ended, so a
// park that took too many cannot hide behind threads still on their way.
TEST(ThreadPark, AFullParkTurnsTheNextThreadAway) {
  constexpr std::size_t kCapacity = 2;
  constexpr int kThreads = 5;
  auto park = std::make_shared<ThreadPark>(kCapacity, 60s);
  std::deque<Trace> traces;
  for (int i = 0; i < kThreads; ++i) StartThread(park, traces.emplace_back());

  int ended = 0;
  for (Trace& trace : traces) {
    ASSERT_TRUE(trace.runs.WaitForAtLeast(1));
  }
  // Every body has returned; each thread now parks or ends. Those that end
  // are the ones the park turned away.
  const auto deadline = std::chrono::steady_clock::now() + test_support::kHangGuard;
  for (;;) {
    ended = 0;
    for (Trace& trace : traces) ended += trace.destroyed.IsSet() ? 1 : 0;
    if (park->Count() + static_cast<std::size_t>(ended) == kThreads) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "threads neither parked nor ended";
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(park->Count(), kCapacity);
  EXPECT_EQ(ended, kThreads - static_cast<int>(kCapacity));
  for (Trace& trace : traces) {
    if (trace.destroyed.IsSet()) {
      EXPECT_TRUE(trace.destroyedOnOwnThread);
    }
  }

  // Taking one makes room for exactly one more.
  TThread* taken = park->Take();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(park->Count(), kCapacity - 1);
  delete taken;  // ends it without running again

  park->Close();
  EXPECT_EQ(park->Count(), 0u);
  for (Trace& trace : traces) EXPECT_TRUE(trace.destroyed.Wait());
}

}  // namespace
}  // namespace kestro
