/*
 * Drives TIdThread through StepThread, whose StepLog counts the set-up, work and wind-up steps and
 * carries hooks that make a step throw or halt its thread. The tests launch, halt or delete a
 * thread, wait for its body to return where the counts must be final, and then check counters,
 * flags and error text. Each log is declared before its thread, because the steps and the
 * destructor write to it.
 */
#include "net/server/id_thread.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "net/server/tests/step_thread.h"
#include "tests/support/sync.h"

namespace kestro {
namespace {

using test_support::AttachmentLog;
using test_support::ProbeAttachment;
using test_support::StepLog;
using test_support::StepThread;

// What EndingErrorText gives for a thrown value that carries no message, here the int 7. The
// comparison is exact.
constexpr char kUnknownFailure[] = "Unknown failure in a worker thread.";

TEST(TIdThread, IsNotCopyable) {
  static_assert(!std::is_copy_constructible_v<TIdThread>);
  static_assert(!std::is_copy_assignable_v<TIdThread>);
}

// Which steps fail, and what the thread must have done by its end.
struct FailureCase {
  const char* name;
  bool failSetUp;
  bool failWork;
  bool failWorkWithNonStandard;
  bool failWindUp;
  // works is 0 where set-up fails, since the work step is then skipped. windUps has no field: it
  // must be 1 in every case.
  int setUps;
  int works;
  std::string endingErrorText;
};

class FailingStep : public ::testing::TestWithParam<FailureCase> {};

// StepThread raises a counter before it calls the hook, so a step that throws is still counted:
// the WorkStep case throws in its first round and leaves works at 1.
TEST_P(FailingStep, EndsTheThreadQuietlyAfterWindUpStep) {
  const FailureCase& c = GetParam();
  StepLog log;
  log.onSetUp = [&](StepThread&) {
    if (c.failSetUp) throw std::runtime_error("set-up failed");
  };
  log.onWork = [&](StepThread& self) {
    if (c.failWork) throw std::runtime_error("work failed");
    if (c.failWorkWithNonStandard) throw 7;
    // Ends the loop after one round; without it the cases in which work succeeds would never get
    // past WaitForEnd.
    self.Halt();
  };
  log.onWindUp = [&](StepThread&) {
    if (c.failWindUp) throw std::runtime_error("wind-up failed");
  };
  StepThread thread(true, &log);
  thread.Launch();
  thread.WaitForEnd();

  EXPECT_EQ(log.setUps.Value(), c.setUps);
  EXPECT_EQ(log.works.Value(), c.works);
  EXPECT_EQ(log.windUps.Value(), 1);
  EXPECT_EQ(thread.EndingErrorText(), c.endingErrorText);
  // Both hold even when an exception ended the body and nothing called Halt.
  EXPECT_TRUE(thread.EndRequested());
  EXPECT_TRUE(thread.Halted());
}

INSTANTIATE_TEST_SUITE_P(
    TIdThread, FailingStep,
    ::testing::Values(
        FailureCase{"NoFailure", false, false, false, false, 1, 1, ""},
        FailureCase{"SetUpStep", true, false, false, false, 1, 0, "set-up failed"},
        FailureCase{"WorkStep", false, true, false, false, 1, 1, "work failed"},
        FailureCase{"WorkStepNonStandard", false, false, true, false, 1, 1, kUnknownFailure},
        FailureCase{"WindUpStep", false, false, false, true, 1, 1, "wind-up failed"},
        // The failure of WindUpStep replaces the one it ran after.
        FailureCase{"SetUpAndWindUpStep", true, false, false, true, 1, 0, "wind-up failed"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

TEST(TIdThread, HaltedThreadDestroyedWithoutLaunchNeverRunsItsBody) {
  StepLog log;
  auto* thread = new StepThread(true, &log);
  EXPECT_TRUE(thread->Halted());
  EXPECT_FALSE(thread->EndRequested());
  delete thread;
  EXPECT_EQ(log.setUps.Value(), 0);
  EXPECT_EQ(log.windUps.Value(), 0);
}

TEST(TIdThread, WorkStepRunsAgainAndAgainUntilHalt) {
  StepLog log;
  StepThread thread(true, &log);
  thread.Launch();
  EXPECT_FALSE(thread.Halted());
  // No onWork hook is set, so the steps go on until the test calls Halt; three of them show a
  // loop.
  ASSERT_TRUE(log.works.WaitForAtLeast(3));
  EXPECT_EQ(log.windUps.Value(), 0);
  thread.Halt();
  EXPECT_TRUE(thread.Halted());
  // Halted is already true at the request, but the wind-up may still be running, so the final
  // counts are read only after this wait.
  thread.WaitForEnd();
  EXPECT_EQ(log.setUps.Value(), 1);
  EXPECT_EQ(log.windUps.Value(), 1);
  EXPECT_EQ(thread.EndingErrorText(), "");
}

TEST(TIdThread, LaunchOnARunningThreadDoesNothing) {
  StepLog log;
  StepThread thread(true, &log);
  thread.Launch();
  ASSERT_TRUE(log.works.WaitForAtLeast(1));
  thread.Launch();
  EXPECT_FALSE(thread.Halted());
  // Read after the second Launch, so steps made before it cannot satisfy the wait: from 5, say, it
  // needs 7.
  const int worksSoFar = log.works.Value();
  ASSERT_TRUE(log.works.WaitForAtLeast(worksSoFar + 2));  // still looping
  thread.HaltAndWait();
  EXPECT_EQ(log.setUps.Value(), 1);
  EXPECT_EQ(log.windUps.Value(), 1);
}

// Halt on a thread that already counts as stopped must not request the end,
// or a later Launch would never run the body.
TEST(TIdThread, HaltOnAHaltedThreadDoesNothing) {
  StepLog log;
  log.onWork = [](StepThread& self) { self.Halt(); };
  StepThread thread(true, &log);
  thread.Halt();
  EXPECT_FALSE(thread.EndRequested());
  thread.Launch();
  thread.WaitForEnd();
  EXPECT_EQ(log.setUps.Value(), 1);
  EXPECT_EQ(log.works.Value(), 1);
  EXPECT_EQ(log.windUps.Value(), 1);
}

TEST(TIdThread, LaunchAfterTheEndDoesNotRunTheBodyAgain) {
  StepLog log;
  log.onWork = [](StepThread& self) { self.Halt(); };
  StepThread thread(true, &log);
  thread.Launch();
  thread.WaitForEnd();
  thread.Launch();
  EXPECT_TRUE(thread.Halted());
  EXPECT_EQ(log.setUps.Value(), 1);
  EXPECT_EQ(log.windUps.Value(), 1);
}

TEST(TIdThread, HaltAndWaitReturnsAfterWindUpStep) {
  StepLog log;
  StepThread thread(true, &log);
  thread.Launch();
  ASSERT_TRUE(log.works.WaitForAtLeast(1));
  // Waits for the body as well as halting it, so windUps can be read at once.
  thread.HaltAndWait();
  EXPECT_EQ(log.windUps.Value(), 1);
  EXPECT_TRUE(thread.Halted());
}

TEST(TIdThread, HaltAndWaitOnANeverLaunchedThreadReturnsWithoutRunningTheBody) {
  StepLog log;
  StepThread thread(true, &log);
  thread.HaltAndWait();
  EXPECT_EQ(log.setUps.Value(), 0);
  EXPECT_EQ(log.windUps.Value(), 0);
}

TEST(TIdThread, ThreadCreatedNotHaltedRunsWithoutLaunch) {
  StepLog log;
  auto* thread = NewThread<StepThread>(false, &log);
  EXPECT_FALSE(thread->Halted());
  ASSERT_TRUE(log.works.WaitForAtLeast(1));
  thread->HaltAndWait();
  delete thread;
  EXPECT_EQ(log.windUps.Value(), 1);
}

TEST(TIdThread, AttachmentIsDestroyedWithTheThreadAndClearedFirst) {
  StepLog log;
  AttachmentLog attachment;
  auto* thread = new StepThread(true, &log);
  thread->Attachment = std::make_unique<ProbeAttachment>(thread, &attachment);
  delete thread;
  // The flag below starts false and is set only in the probe's destructor, so that must have run
  // first.
  ASSERT_TRUE(attachment.destroyed.IsSet());
  EXPECT_TRUE(attachment.fieldClearedFirst.load());
}

// A running body may still use the attachment, so it goes only after the
// body has returned.
TEST(TIdThread, DestroyingARunningThreadDestroysTheAttachmentAfterTheBody) {
  StepLog log;
  AttachmentLog attachment;
  auto* thread = new StepThread(true, &log);
  // Given the step log, the probe records windUps when it is destroyed: 1 means the body had
  // reached its wind-up step, 0 that it had not, and -1 that nothing was recorded.
  thread->Attachment = std::make_unique<ProbeAttachment>(thread, &attachment, &log);
  thread->Launch();
  ASSERT_TRUE(log.works.WaitForAtLeast(1));
  // Nobody halts the thread first; its destructor has to end the looping body before the
  // attachment goes.
  delete thread;
  ASSERT_TRUE(attachment.destroyed.IsSet());
  EXPECT_EQ(attachment.ownerWindUpsAtDestruction.load(), 1);
  EXPECT_FALSE(attachment.onOwnersThread.load());
}

}  // namespace
}  // namespace kestro
