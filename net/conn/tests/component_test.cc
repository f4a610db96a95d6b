/*
 * Checks three things a component does: keeping the shared socket stack alive, turning statuses
 * into texts, and reporting phases of work. The stack tests read process-wide state, so a
 * component left alive by one would upset the counts in the next. The status and work tests hook
 * the callbacks, record what arrives, and compare it with the expected sequence.
 */
#include "net/conn/component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/stack/global_stack.h"

namespace kestro {
namespace {

TEST(NetComponent, StackLivesExactlyWhileComponentsDo) {
  ASSERT_EQ(GlobalStack(), nullptr);
  auto* a = new TIdComponent(nullptr);
  TIdStack* first = GlobalStack();
  ASSERT_NE(first, nullptr);
  // A second component shares the stack already there: the pointer stays the same and only the
  // user count rises, to 2.
  auto* b = new TIdComponent(nullptr);
  EXPECT_EQ(GlobalStack(), first);
  EXPECT_EQ(GlobalStackUsers(), 2);
  delete a;
  EXPECT_EQ(GlobalStack(), first);
  delete b;
  EXPECT_EQ(GlobalStack(), nullptr);
  EXPECT_EQ(GlobalStackUsers(), 0);
  // A component made after the last one has gone brings a stack back. Being a local, it gives up
  // its use when the test ends.
  TIdComponent c(nullptr);
  EXPECT_NE(GlobalStack(), nullptr);
}

TEST(NetComponent, OwnedComponentsGoWithTheirOwner) {
  auto* owner = new Component(nullptr);
  new TIdComponent(owner);
  new TIdComponent(owner);
  EXPECT_EQ(GlobalStackUsers(), 2);
  // The children are deleted by their owner, which takes the count from 2 to 0. The plain owner is
  // not itself a user of the stack.
  delete owner;
  EXPECT_EQ(GlobalStackUsers(), 0);
}

TEST(NetComponent, StatusTexts) {
  TIdComponent component(nullptr);
  std::vector<std::string> texts;
  component.OnStatus = [&](TIdComponent& sender, TIdStatus, const std::string& text) {
    EXPECT_EQ(&sender, &component);
    texts.push_back(text);
  };
  component.ReportStatus(TIdStatus::stDisconnecting, {"10.0.0.5"});
  // The address is passed here as well, but the text for this status has no place for it.
  component.ReportStatus(TIdStatus::stDisconnected, {"10.0.0.5"});
  component.ReportStatus(TIdStatus::stResolving, {"example.invalid"});
  component.ReportStatus(TIdStatus::stConnecting, {"10.0.0.1"});
  component.ReportStatus(TIdStatus::stConnected, {"10.0.0.1"});
  component.ReportStatus(TIdStatus::stText, {"free text"});
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Disconnecting from 10.0.0.5.", "Not connected.",
                                      "Resolving hostname example.invalid.",
                                      "Connecting to 10.0.0.1.", "Connected.", "free text"}));
}

TEST(NetComponent, WorkPhasesNestAndOnlyTheOutermostReports) {
  TIdComponent component(nullptr);
  std::vector<std::string> events;
  component.OnWorkBegin = [&](TIdComponent&, TWorkMode mode, std::int32_t max) {
    events.push_back("begin " + std::to_string(static_cast<int>(mode)) + " " + std::to_string(max));
  };
  component.OnWork = [&](TIdComponent&, TWorkMode mode, std::int32_t count) {
    events.push_back("work " + std::to_string(static_cast<int>(mode)) + " " +
                     std::to_string(count));
  };
  component.OnWorkEnd = [&](TIdComponent&, TWorkMode mode) {
    events.push_back("end " + std::to_string(static_cast<int>(mode)));
  };

  component.CountWork(TWorkMode::wkWrite, 5);  // no phase: nothing
  component.StartWork(TWorkMode::wkWrite, 10);
  // The nested start reports nothing, and its 99 does not replace the outer maximum of 10.
  component.StartWork(TWorkMode::wkWrite, 99);
  component.CountWork(TWorkMode::wkWrite, 3);
  // The hook gets the running total, not the step: adding 0 after 3 reports 3 again.
  component.CountWork(TWorkMode::wkWrite, 0);
  // Nesting goes from 2 to 1 here, silently; the next call takes it to 0 and reports the end.
  component.FinishWork(TWorkMode::wkWrite);
  component.FinishWork(TWorkMode::wkWrite);

  EXPECT_EQ(events, (std::vector<std::string>{"begin 1 10", "work 1 3", "work 1 3", "end 1"}));
  EXPECT_EQ(component.Work(TWorkMode::wkWrite).WorkCountMax, 10);
  EXPECT_EQ(component.Work(TWorkMode::wkRead).Nesting, 0);
  EXPECT_EQ(component.Work(TWorkMode::wkRead).WorkCount, 0);
}

TEST(NetComponent, WorkPhaseClosesWhenAnExceptionLeaves) {
  TIdComponent component(nullptr);
  int ended = 0;
  component.OnWorkEnd = [&](TIdComponent&, TWorkMode) { ++ended; };
  try {
    // Unwinding destroys this local before the handler runs, and its destructor finishes the
    // phase.
    WorkPhase phase(component, TWorkMode::wkRead, 1);
    throw std::runtime_error("fails mid-phase");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(component.Work(TWorkMode::wkRead).Nesting, 0);
}

}  // namespace
}  // namespace kestro
