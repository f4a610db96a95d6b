/*
 * Exercises the start gate, end request, join and self-deletion of TThread through two small
 * subclasses. In a typical test the thread is built behind its gate, released by Resume or
 * NewThread, steered through Event objects and then joined or deleted. Some bodies write plain
 * locals, which the test reads only after WaitForEnd, because the join orders those writes before
 * the read. Objects that a body captures by reference have to outlive the OS thread.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/exception.h"
#include "tests/support/sync.h"

namespace kestro {
namespace {

using test_support::Event;
using test_support::kHangGuard;

// What a probe thread leaves behind when it is destroyed, kept outside it.
struct DestructionRecord {
  Event destroyed;
  // Written before destroyed is set, so it is final once a wait on destroyed has succeeded.
  std::atomic<bool> onOwnThread{false};
};

// Runs a body given by the test and counts how often it ran.
class ProbeThread : public TThread {
 public:
  using Body = std::function<void(ProbeThread&)>;

  ProbeThread(bool createHalted, Body body, DestructionRecord* record = nullptr)
      : TThread(createHalted), body_(std::move(body)), record_(record) {}
  ~ProbeThread() override {
    FinishBeforeDestruction();  // body_ must outlive a running body
    if (record_ != nullptr) {
      record_->onOwnThread = IsCallingThread();
      record_->destroyed.Set();
    }
  }

  int Runs() const { return runs_.load(); }

 protected:
  void ThreadBody() override {
    // Counted before the body is called, so a body that throws still counts as one run.
    ++runs_;
    if (body_) body_(*this);
  }

 private:
  Body body_;
  DestructionRecord* record_;
  std::atomic<int> runs_{0};
};

TEST(TThread, IsNotCopyable) {
  static_assert(!std::is_copy_constructible_v<TThread>);
  static_assert(!std::is_copy_assignable_v<TThread>);
}

TEST(TThread, HaltedThreadRunsItsBodyOnceAfterResume) {
  Event ran;
  ProbeThread thread(true, [&](ProbeThread&) { ran.Set(); });
  thread.Resume();
  ASSERT_TRUE(ran.Wait());
  thread.WaitForEnd();
  EXPECT_EQ(thread.Runs(), 1);
}

// The gate holds whether or not the thread was created halted: without
// Resume the body never starts, and destruction still ends the OS thread.
TEST(TThread, ThreadDestroyedWithoutResumeNeverRunsItsBody) {
  for (bool createHalted : {true, false}) {
    SCOPED_TRACE(createHalted);
    std::atomic<bool> ran{false};
    auto* thread = new ProbeThread(createHalted, [&](ProbeThread&) { ran = true; });
    // The destructor sets the end request before it opens the gate, so the thread passes the gate,
    // finds the request and skips ThreadBody; the join then makes the value of ran final.
    delete thread;
    EXPECT_FALSE(ran.load());
  }
}

TEST(TThread, NewThreadStartsAThreadCreatedNotHalted) {
  Event ran;
  auto* thread = NewThread<ProbeThread>(false, [&](ProbeThread&) { ran.Set(); });
  // Not an ASSERT, which would return from the test on failure and leave the thread undeleted
  // while its body still refers to ran.
  EXPECT_TRUE(ran.Wait());
  delete thread;
}

TEST(TThread, NewThreadLeavesAThreadCreatedHaltedAtTheGate) {
  std::atomic<bool> ran{false};
  auto* thread = NewThread<ProbeThread>(true, [&](ProbeThread&) { ran = true; });
  delete thread;
  EXPECT_FALSE(ran.load());
}

// The body reads what the most-derived constructor wrote last; a thread
// that started before construction had finished would read too early (and
// ThreadSanitizer would report the race).
class LateInitThread : public TThread {
 public:
  LateInitThread(bool createHalted, int* seen) : TThread(createHalted), seen_(seen) { value_ = 42; }
  ~LateInitThread() override { FinishBeforeDestruction(); }

 protected:
  void ThreadBody() override { *seen_ = value_; }

 private:
  int* seen_;
  // The initial 0 makes an early read visible: a body that ran before the constructor's assignment
  // would report 0 instead of 42.
  int value_ = 0;
};

TEST(TThread, BodyStartsOnlyAfterTheMostDerivedConstructor) {
  int seen = 0;
  auto* thread = NewThread<LateInitThread>(false, &seen);
  thread->WaitForEnd();
  EXPECT_EQ(seen, 42);
  delete thread;
}

TEST(TThread, ResumeOnARunningThreadDoesNothing) {
  Event inBody;
  Event release;
  ProbeThread thread(true, [&](ProbeThread&) {
    inBody.Set();
    ASSERT_TRUE(release.Wait());
  });
  thread.Resume();
  ASSERT_TRUE(inBody.Wait());
  // The body is held at release here, so both calls meet an open gate and return without effect;
  // Run makes a single pass because no park is set.
  thread.Resume();
  thread.Resume();
  release.Set();
  thread.WaitForEnd();
  EXPECT_EQ(thread.Runs(), 1);
}

TEST(TThread, EndRequestedBeforeTheFirstRunSkipsTheBody) {
  ProbeThread thread(true, nullptr);
  thread.RequestEnd();
  EXPECT_TRUE(thread.EndRequested());
  thread.Resume();
  thread.WaitForEnd();
  EXPECT_EQ(thread.Runs(), 0);
}

// Otherwise waiting for a thread that was stopped before it ever ran would
// hang at the gate.
TEST(TThread, EndRequestLetsAHaltedThreadEndWithoutResume) {
  ProbeThread thread(true, nullptr);
  thread.RequestEnd();
  thread.WaitForEnd();
  EXPECT_EQ(thread.Runs(), 0);
}

TEST(TThread, RequestEndOnlySetsTheFlagThatTheBodyPolls) {
  Event inBody;
  std::atomic<int> roundsAfterRequest{0};
  ProbeThread thread(true, [&](ProbeThread& self) {
    inBody.Set();
    while (!self.EndRequested()) std::this_thread::yield();
    ++roundsAfterRequest;  // the body goes on after the request
  });
  thread.Resume();
  ASSERT_TRUE(inBody.Wait());
  thread.RequestEnd();
  thread.WaitForEnd();
  EXPECT_EQ(roundsAfterRequest.load(), 1);
}

TEST(TThread, DestroyingARunningThreadRequestsTheEndAndWaitsForIt) {
  Event inBody;
  std::atomic<bool> bodyReturned{false};
  auto* thread = new ProbeThread(true, [&](ProbeThread& self) {
    inBody.Set();
    while (!self.EndRequested()) std::this_thread::yield();
    bodyReturned = true;
  });
  thread->Resume();
  ASSERT_TRUE(inBody.Wait());
  // Without the end request made by the destructor, the body would spin forever and the join
  // inside this delete would never return.
  delete thread;
  EXPECT_TRUE(bodyReturned.load());
}

TEST(TThread, WaitForEndIsSafeTwiceAndFromSeveralThreads) {
  Event release;
  std::atomic<bool> bodyReturned{false};
  ProbeThread thread(true, [&](ProbeThread&) {
    ASSERT_TRUE(release.Wait());
    bodyReturned = true;
  });
  thread.Resume();
  std::atomic<int> sawEnd{0};
  // One waiter joins while holding joinMutex_; the other blocks on that mutex or arrives later,
  // and then finds joined_ set. A waiter that came back before the body was done would not be
  // counted, leaving sawEnd below 2.
  auto waiter = [&] {
    thread.WaitForEnd();
    if (bodyReturned.load()) ++sawEnd;
  };
  std::thread first(waiter);
  std::thread second(waiter);
  release.Set();
  first.join();
  second.join();
  thread.WaitForEnd();
  EXPECT_EQ(sawEnd.load(), 2);
}

TEST(TThread, WaitForEndOnItsOwnThreadRaises) {
  std::string message;
  ProbeThread thread(true, [&](ProbeThread& self) {
    try {
      self.WaitForEnd();
    } catch (const Exception& failure) {
      // Caught inside the body because Run swallows whatever leaves it, and the text would be
      // lost.
      message = failure.Message();
    }
  });
  thread.Resume();
  thread.WaitForEnd();
  EXPECT_EQ(message, std::strerror(EDEADLK));
}

TEST(TThread, AnExceptionLeavingTheBodyEndsTheThreadQuietly) {
  // Run catches this at the top of the thread; an exception that escaped the thread function would
  // terminate the whole program.
  ProbeThread thread(true, [](ProbeThread&) { throw std::runtime_error("lost"); });
  thread.Resume();
  thread.WaitForEnd();
  EXPECT_EQ(thread.Runs(), 1);
}

TEST(TThread, DestroyWhenDoneDeletesTheObjectOnItsOwnThreadAfterTheBody) {
  DestructionRecord record;
  // Starts true, so that a body that never ran would fail the check below.
  std::atomic<bool> destroyedDuringBody{true};
  auto* thread = new ProbeThread(
      true,
      [&](ProbeThread& self) {
        self.SetDestroyWhenDone(true);
        destroyedDuringBody = record.destroyed.IsSet();
      },
      &record);
  EXPECT_FALSE(thread->DestroyWhenDone());
  thread->Resume();
  // Nobody deletes or waits for the thread from here on.
  ASSERT_TRUE(record.destroyed.Wait());
  EXPECT_FALSE(destroyedDuringBody.load());
  EXPECT_TRUE(record.onOwnThread.load());
}

TEST(TThread, OsThreadIdIsTheIdOfTheThreadThatRunsTheBody) {
  pthread_t bodyId{};
  bool callingInBody = false;
  ProbeThread thread(true, [&](ProbeThread& self) {
    bodyId = TThread::CallingOsThreadId();
    callingInBody = self.IsCallingThread();
  });
  EXPECT_FALSE(thread.IsCallingThread());
  // pthread_equal returns 0 for different threads and nonzero for the same one, hence the
  // comparisons with 0 here and below.
  EXPECT_EQ(pthread_equal(thread.OsThreadId(), TThread::CallingOsThreadId()), 0);
  thread.Resume();
  thread.WaitForEnd();
  EXPECT_NE(pthread_equal(thread.OsThreadId(), bodyId), 0);
  EXPECT_TRUE(callingInBody);
}

TEST(TThread, StackIsTheSizeAskedFor) {
  std::size_t stackSize = 0;
  // Starts at -1, so a body that never ran is not taken for a successful query, which gives 0.
  int result = -1;
  ProbeThread thread(true, [&](ProbeThread&) {
    pthread_attr_t attributes;
    result = pthread_getattr_np(pthread_self(), &attributes);
    if (result != 0) return;
    pthread_attr_getstacksize(&attributes, &stackSize);
    pthread_attr_destroy(&attributes);
  });
  thread.Resume();
  thread.WaitForEnd();
  ASSERT_EQ(result, 0);
  // 262144 bytes in a plain build, 1048576 in an instrumented one.
  EXPECT_EQ(stackSize, TThread::StackSize);
}

}  // namespace
}  // namespace kestro
