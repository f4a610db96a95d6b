/*
 * Drives the default thread manager through the life of its threads: acquired halted, given an
 * Attachment, launched, then given back from their own WindUpStep or from another thread. The step
 * threads record their progress in logs, and the tests block on those events and counters to reach
 * a known moment before they check anything. Because the manager does not own listed threads, a
 * test that acquires one also has to see it given back, deleted or destroyed by itself.
 */
#include "net/server/thread_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "net/server/tests/step_thread.h"
#include "net/server/thread_mgr_default.h"
#include "net/stack/exceptions.h"
#include "tests/support/sync.h"

namespace kestro {
namespace {

using test_support::AttachmentLog;
using test_support::Counter;
using test_support::Event;
using test_support::ProbeAttachment;
using test_support::StepLog;
using test_support::StepThread;

// Every thread the kind makes logs into `log`.
TIdThreadKind StepThreadKind(StepLog* log) {
  // The lambda keeps the bare pointer, so the log must outlive every thread made from this kind.
  return
      [log](bool createHalted) -> TIdThread* { return NewThread<StepThread>(createHalted, log); };
}

TEST(TIdThreadMgr, IsNotCopyable) {
  // Checked at compile time: a manager that became copyable would stop the build, not fail a run.
  static_assert(!std::is_copy_constructible_v<TIdThreadMgrDefault>);
  static_assert(!std::is_copy_assignable_v<TIdThreadMgrDefault>);
}

TEST(TIdThreadMgr, ThreadKindIsEmptyAfterConstruction) {
  TIdThreadMgrDefault manager(nullptr);
  EXPECT_FALSE(manager.ThreadKind);
  EXPECT_EQ(manager.LiveThreadCount(), 0u);
}

TEST(TIdThreadMgr, AcquireThreadWithoutThreadKindRaisesAndListsNothing) {
  StepLog log;
  TIdThreadMgrDefault manager(nullptr);
  manager.ThreadKind = StepThreadKind(&log);
  // One thread is listed first, so the later comparison shows that a failed acquire neither adds
  // an entry nor drops an existing one.
  TIdThread* listed = manager.AcquireThread();
  manager.ThreadKind = nullptr;

  try {
    manager.AcquireThread();
    FAIL() << "AcquireThread without ThreadKind returned";
  } catch (const EIdThreadClassNotSpecified& failure) {
    EXPECT_EQ(failure.Message(), "Thread Class Not Specified.");
  }
  EXPECT_THROW(manager.MakeThread(), EIdThreadClassNotSpecified);
  EXPECT_EQ(manager.LiveThreadsSnapshot(), std::vector<TIdThread*>{listed});

  manager.GiveBackThread(listed);
}

TEST(TIdThreadMgr, AcquireThreadHandsOutHaltedThreadsListedInOrder) {
  StepLog log;
  std::vector<bool> createHaltedSeen;
  TIdThreadMgrDefault manager(nullptr);
  manager.ThreadKind = [&](bool createHalted) -> TIdThread* {
    // Needs no lock, because AcquireThread calls the kind on the acquiring thread, which is the
    // test's own.
    createHaltedSeen.push_back(createHalted);
    return NewThread<StepThread>(createHalted, &log);
  };
  TIdThread* first = manager.AcquireThread();
  TIdThread* second = manager.AcquireThread();
  TIdThread* third = manager.AcquireThread();

  EXPECT_EQ(createHaltedSeen, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(manager.LiveThreadsSnapshot(), (std::vector<TIdThread*>{first, second, third}));
  for (TIdThread* thread : {first, second, third}) EXPECT_TRUE(thread->Halted());

  // Given back from another thread before they ever ran.
  manager.GiveBackThread(second);
  // Taking out the middle entry first shows that removal goes by address and keeps the order of
  // the others.
  EXPECT_EQ(manager.LiveThreadsSnapshot(), (std::vector<TIdThread*>{first, third}));
  manager.GiveBackThread(first);
  manager.GiveBackThread(third);
  EXPECT_EQ(manager.LiveThreadCount(), 0u);
  // No thread was launched, so stopping and deleting them must not have run any set-up.
  EXPECT_EQ(log.setUps.Value(), 0);
}

// A thread that halts after one work step.
class OneStepThread : public TIdThread {
 public:
  using TIdThread::TIdThread;
  // Called here because the WorkStep override is gone once this destructor is done; from then on
  // the object is a plain TIdThread.
  ~OneStepThread() override { FinishBeforeDestruction(); }

 protected:
  void WorkStep() override { Halt(); }
};

TEST(TIdThreadMgr, ThreadKindOfMakesThreadsOfThatClass) {
  const TIdThreadKind kind = ThreadKindOf<OneStepThread>();
  std::unique_ptr<TIdThread> halted(kind(true));
  EXPECT_NE(dynamic_cast<OneStepThread*>(halted.get()), nullptr);
  EXPECT_TRUE(halted->Halted());
  // Created halted is not the same as told to end: this thread could still be launched.
  EXPECT_FALSE(halted->EndRequested());

  // Created not halted, it runs at once: its one step ends it.
  std::unique_ptr<TIdThread> running(kind(false));
  running->WaitForEnd();
  EXPECT_TRUE(running->EndRequested());
}

TEST(TIdThreadMgr, GiveBackFromTheThreadItselfDestroysItWhenItsBodyReturns) {
  StepLog log;
  AttachmentLog attachment;
  // The two events hold the thread inside WindUpStep: givenBack lets the test begin its checks,
  // and the thread cannot go on until the test sets finishWindUp.
  Event givenBack;
  Event finishWindUp;
  std::atomic<bool> destroyWhenDoneSet{false};
  std::atomic<bool> attachmentAliveAfterGiveBack{false};
  TIdThreadMgrDefault manager(nullptr);
  manager.ThreadKind = StepThreadKind(&log);
  // Both hooks are in place before Launch, so the running thread never sees them change. Halting
  // in the first work step leads straight to WindUpStep.
  log.onWork = [](StepThread& self) { self.Halt(); };
  log.onWindUp = [&](StepThread& self) {
    manager.GiveBackThread(&self);
    // Reading `self` after giving it back is allowed here, since the object lives until its body
    // returns. The results are stored before givenBack is set, so the test finds them ready.
    destroyWhenDoneSet = self.DestroyWhenDone();
    attachmentAliveAfterGiveBack = self.Attachment != nullptr && !attachment.destroyed.IsSet();
    givenBack.Set();
    ASSERT_TRUE(finishWindUp.Wait());
  };

  TIdThread* thread = manager.AcquireThread();
  thread->Attachment = std::make_unique<ProbeAttachment>(thread, &attachment);
  thread->Launch();

  // Removed at once, while the thread is still in WindUpStep.
  ASSERT_TRUE(givenBack.Wait());
  EXPECT_EQ(manager.LiveThreadCount(), 0u);
  EXPECT_TRUE(destroyWhenDoneSet.load());
  EXPECT_TRUE(attachmentAliveAfterGiveBack.load());
  EXPECT_FALSE(log.destroyed.IsSet());

  // Once WindUpStep returns, the thread destroys itself and its Attachment,
  // on its own thread; nobody waits for it.
  finishWindUp.Set();
  // There is no join for a thread that destroys itself, so these waits also keep the local logs
  // alive until it has reported its end.
  ASSERT_TRUE(log.destroyed.Wait());
  ASSERT_TRUE(attachment.destroyed.Wait());
  EXPECT_TRUE(log.destroyedOnOwnThread.load());
  EXPECT_TRUE(attachment.onOwnersThread.load());
  EXPECT_EQ(log.windUps.Value(), 1);
}

TEST(TIdThreadMgr, GiveBackFromAnotherThreadReturnsAfterTheThreadEndedAndWasDestroyed) {
  StepLog log;
  AttachmentLog attachment;
  TIdThreadMgrDefault manager(nullptr);
  manager.ThreadKind = StepThreadKind(&log);
  TIdThread* thread = manager.AcquireThread();
  thread->Attachment = std::make_unique<ProbeAttachment>(thread, &attachment, &log);
  thread->Launch();
  // Makes sure the thread is really looping, so that GiveBackThread has to stop a running thread
  // and not one still starting.
  ASSERT_TRUE(log.works.WaitForAtLeast(1));

  manager.GiveBackThread(thread);

  // Nothing is waited for from here on: GiveBackThread halts, waits and deletes before it returns,
  // so all of this must already hold.
  EXPECT_EQ(log.windUps.Value(), 1);
  EXPECT_TRUE(log.destroyed.IsSet());
  EXPECT_FALSE(log.destroyedOnOwnThread.load());
  EXPECT_TRUE(attachment.destroyed.IsSet());
  // One wind-up counted at that moment means the attachment was still there during WindUpStep.
  EXPECT_EQ(attachment.ownerWindUpsAtDestruction.load(), 1);
  EXPECT_EQ(manager.LiveThreadCount(), 0u);
}

TEST(TIdThreadMgr, DestroyingTheManagerLeavesListedThreadsAlone) {
  StepLog runningLog;
  StepLog haltedLog;
  auto manager = std::make_unique<TIdThreadMgrDefault>(nullptr);
  manager->ThreadKind = StepThreadKind(&runningLog);
  TIdThread* running = manager->AcquireThread();
  // A new kind affects later threads alone; the first keeps writing to runningLog, so the two can
  // be told apart.
  manager->ThreadKind = StepThreadKind(&haltedLog);
  TIdThread* halted = manager->AcquireThread();
  running->Launch();
  ASSERT_TRUE(runningLog.works.WaitForAtLeast(1));

  manager.reset();

  // With 5 steps counted, the wait below is for 7: one step may have been under way already, but
  // the next must begin after the manager is gone.
  const int worksSoFar = runningLog.works.Value();
  ASSERT_TRUE(runningLog.works.WaitForAtLeast(worksSoFar + 2));  // still looping
  EXPECT_FALSE(running->Halted());
  EXPECT_EQ(runningLog.windUps.Value(), 0);
  EXPECT_FALSE(runningLog.destroyed.IsSet());
  EXPECT_TRUE(halted->Halted());
  EXPECT_FALSE(halted->EndRequested());
  EXPECT_FALSE(haltedLog.destroyed.IsSet());

  // With no manager left, the test does by hand what GiveBackThread does for another thread: stop,
  // wait, delete. The halted one never ran and is deleted directly.
  running->HaltAndWait();
  delete running;
  delete halted;
  EXPECT_EQ(haltedLog.setUps.Value(), 0);
}

TEST(TIdThreadMgr, OwnerDestroysTheManager) {
  auto owner = std::make_unique<TIdBaseComponent>(nullptr);
  // Not deleted here, because the owner passed to the constructor takes on that duty.
  auto* manager = new TIdThreadMgrDefault(owner.get());
  EXPECT_EQ(owner->Components(), std::vector<Component*>{manager});
  owner.reset();  // ASan reports a leak if the manager survives
}

// Counts the attachments destroyed by threads that gave themselves back.
class CountingAttachment : public TIdThreadAttachment {
 public:
  explicit CountingAttachment(Counter* destroyed) : destroyed_(destroyed) {}
  // The thread holds its Attachment, so this count rises as part of that thread's destruction.
  ~CountingAttachment() override { destroyed_->Add(); }

 private:
  Counter* destroyed_;
};

// One work step, then gives itself back, as a peer thread does at the end
// of its connection.
class SelfReleasingThread : public TIdThread {
 public:
  SelfReleasingThread(bool createHalted, TIdThreadMgr* manager)
      : TIdThread(createHalted), manager_(manager) {}
  ~SelfReleasingThread() override { FinishBeforeDestruction(); }

 protected:
  void WorkStep() override { Halt(); }
  // Runs on the thread itself, so GiveBackThread marks it to be destroyed when done and unlists it
  // instead of waiting, which would be a wait for itself.
  void WindUpStep() override { manager_->GiveBackThread(this); }

 private:
  TIdThreadMgr* manager_;
};

// Several threads acquire and launch while earlier threads give themselves
// back and destroy themselves: the list and every thread's life must stay
// consistent (ThreadSanitizer watches this one).
TEST(TIdThreadMgr, ManyThreadsAcquiredLaunchedAndGivenBackConcurrently) {
  constexpr int kAcquirers = 4;
  constexpr int kThreadsEach = 100;
  Counter attachmentsDestroyed;
  TIdThreadMgrDefault manager(nullptr);
  // Set directly, which is fine before the acquirers start. They then call it concurrently, so it
  // keeps no state of its own.
  manager.ThreadKind = [&manager](bool createHalted) -> TIdThread* {
    return NewThread<SelfReleasingThread>(createHalted, &manager);
  };

  std::vector<std::thread> acquirers;
  for (int a = 0; a < kAcquirers; ++a) {
    acquirers.emplace_back([&] {
      for (int i = 0; i < kThreadsEach; ++i) {
        TIdThread* thread = manager.AcquireThread();
        thread->Attachment = std::make_unique<CountingAttachment>(&attachmentsDestroyed);
        thread->Launch();  // the thread may be gone as soon as this returns
      }
    });
  }
  // This ends the handing out, not the launched threads, which may still be working.
  for (std::thread& acquirer : acquirers) acquirer.join();

  // 4 acquirers with 100 threads each make 400. Each thread unlists itself in WindUpStep, before
  // its attachment goes, so at 400 the list must be empty.
  ASSERT_TRUE(attachmentsDestroyed.WaitForAtLeast(kAcquirers * kThreadsEach));
  EXPECT_EQ(attachmentsDestroyed.Value(), kAcquirers * kThreadsEach);
  EXPECT_EQ(manager.LiveThreadCount(), 0u);
}

}  // namespace
}  // namespace kestro
