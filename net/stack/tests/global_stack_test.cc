/*
 * Checks the reference-counted global stack: the first acquire creates it through the installed
 * factory, later ones share it, and the last release destroys it. The fixture swaps in a factory
 * whose stacks count themselves in global atomics, so the tests can tell reuse from re-creation
 * and notice two stacks alive together. A test must give back each use it takes, because SetUp
 * refuses to start while one is still held.
 */
#include "net/stack/global_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "net/stack/exceptions.h"
#include "net/stack/stack_bsd.h"

namespace kestro {
namespace {

std::atomic<int> g_alive{0};
std::atomic<int> g_created{0};
std::atomic<bool> g_twoAtOnce{false};

// A real stack that counts how many exist.
class CountingStack : public TIdStackBsd {
 public:
  CountingStack() {
    // fetch_add returns the count before the addition, so anything but 0 means another stack was
    // still alive. The flag stays set because an overlap may be over by the time a test looks.
    if (g_alive.fetch_add(1) != 0) g_twoAtOnce = true;
    g_created.fetch_add(1);
  }
  ~CountingStack() override { g_alive.fetch_sub(1); }
};

std::unique_ptr<TIdStack> MakeCountingStack() {
  return std::make_unique<CountingStack>();
}

std::unique_ptr<TIdStack> FailToMakeAStack() {
  throw EIdStackInitializationFailed();
}

class GlobalStackLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GlobalStackUsers(), 0) << "another test still holds the stack";
    ASSERT_EQ(GlobalStack(), nullptr);
    // The counters are reset after the checks above have shown that no stack is held; one still
    // alive would later take g_alive to -1.
    g_alive = 0;
    g_created = 0;
    g_twoAtOnce = false;
    previous_ = SetStackFactory(&MakeCountingStack);
  }
  void TearDown() override { SetStackFactory(previous_); }

 private:
  StackFactory previous_ = nullptr;
};

TEST_F(GlobalStackLifetime, OneStackForTwoUsersAndAFreshOneAfterBothLeft) {
  AcquireGlobalStack();
  TIdStack* first = GlobalStack();
  ASSERT_NE(first, nullptr);
  AcquireGlobalStack();
  EXPECT_EQ(GlobalStack(), first);
  EXPECT_EQ(GlobalStackUsers(), 2);
  EXPECT_EQ(g_created, 1);

  ReleaseGlobalStack();
  EXPECT_EQ(GlobalStack(), first);
  EXPECT_EQ(GlobalStackUsers(), 1);
  EXPECT_EQ(g_alive, 1);
  ReleaseGlobalStack();
  EXPECT_EQ(GlobalStack(), nullptr);
  EXPECT_EQ(GlobalStackUsers(), 0);
  EXPECT_EQ(g_alive, 0);

  {
    ScopedStackUse third;
    EXPECT_NE(GlobalStack(), nullptr);
    EXPECT_EQ(g_created, 2);
    EXPECT_EQ(g_alive, 1);
  }
  EXPECT_EQ(GlobalStack(), nullptr);
  EXPECT_FALSE(g_twoAtOnce);
}

TEST_F(GlobalStackLifetime, AFailedCreationChangesNothing) {
  SetStackFactory(&FailToMakeAStack);
  try {
    AcquireGlobalStack();
    ADD_FAILURE() << "acquired";
  } catch (const EIdStackInitializationFailed& e) {
    EXPECT_EQ(e.Message(), "Winsock Initialization Error.");
  }
  EXPECT_EQ(GlobalStack(), nullptr);
  // A use still counted after the throw could make the next acquire believe that a stack already
  // exists.
  EXPECT_EQ(GlobalStackUsers(), 0);

  SetStackFactory(&MakeCountingStack);  // the next user tries again
  AcquireGlobalStack();
  EXPECT_NE(GlobalStack(), nullptr);
  EXPECT_EQ(GlobalStackUsers(), 1);
  ReleaseGlobalStack();
  EXPECT_EQ(GlobalStack(), nullptr);
}

TEST_F(GlobalStackLifetime, AnUnpairedReleaseGivesNothingBack) {
  ReleaseGlobalStack();
  EXPECT_EQ(GlobalStackUsers(), 0);
  // Had the stray release taken the count to -1, this use would bring it to 0 instead of 1.
  ScopedStackUse use;
  EXPECT_EQ(GlobalStackUsers(), 1);
}

TEST_F(GlobalStackLifetime, ManyThreadsNeverSeeTwoStacksAndTheCountStaysExact) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  std::atomic<int> problems{0};
  auto churn = [&] {
    for (int round = 0; round < kRounds; ++round) {
      ScopedStackUse use;
      TIdStack* stack = GlobalStack();
      // This thread holds a use, so whatever the others do, the stack exists, the count is at
      // least 1 and exactly one stack is alive.
      if (stack == nullptr || GlobalStackUsers() < 1 || g_alive != 1) {
        ++problems;
        continue;
      }
      // Use it while others come and go.
      if (!stack->IsDottedIP("10.0.0.1") || stack->HostToIP("localhost") != "127.0.0.1") ++problems;
      if (round % 3 == 0) {
        ScopedStackUse nested;
        if (GlobalStack() != stack) ++problems;
      }
    }
  };
  auto runAll = [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(churn);
    for (std::thread& thread : threads) thread.join();
  };

  // Users come and go: the stack is made and destroyed many times.
  runAll();
  EXPECT_EQ(problems, 0);
  EXPECT_EQ(GlobalStackUsers(), 0);
  EXPECT_EQ(GlobalStack(), nullptr);
  EXPECT_EQ(g_alive, 0);
  // Anything from 1 to 3200 creations is possible (8 threads times 400 rounds), depending on
  // scheduling, so the lower bound is what can be checked.
  EXPECT_GE(g_created, 1);

  // While one use is held the whole time, the one stack stays.
  AcquireGlobalStack();
  TIdStack* held = GlobalStack();
  const int created = g_created;
  runAll();
  EXPECT_EQ(problems, 0);
  EXPECT_EQ(GlobalStack(), held);
  EXPECT_EQ(GlobalStackUsers(), 1);
  EXPECT_EQ(g_created, created);
  ReleaseGlobalStack();
  EXPECT_EQ(GlobalStack(), nullptr);
  EXPECT_EQ(g_alive, 0);
  EXPECT_FALSE(g_twoAtOnce);
}

}  // namespace
}  // namespace kestro
