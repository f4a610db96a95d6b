#include "app/kestrod/output/limit_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/kestrod/output/tests/recorded_lines.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

const std::string kReached = "kestrod: 10 connections open, the limit; new clients wait\n";
const std::string kResumed = "kestrod: accepting connections again\n";

// The stderr lines written so far, each with its line end.
std::string Written(testing::RecordedLines& lines) {
  std::string text;
  for (const std::string& line : lines.Of(Stream::kErr)) text += line + "\n";
  return text;
}

// Each step: at `at` ms, the gate turns full or free, or the main thread
// ticks; then what has been written in all.
TEST(LimitNotice, AtMostOnePairASecondAndTheLastLineTellsTheState) {
  enum Event { Full, Free, Tick };
  const struct {
    int at;
    Event event;
    std::string written;
  } steps[] = {
      {0, Full, kReached},
      {100, Free, kReached + kResumed},
      {200, Full, kReached + kResumed},  // within the second: held back
      {300, Free, kReached + kResumed},  // nothing was said, so nothing to undo
      {400, Full, kReached + kResumed},
      {900, Tick, kReached + kResumed},              // still within the second
      {1000, Tick, kReached + kResumed + kReached},  // the held-back line
      {1100, Full, kReached + kResumed + kReached},  // said already
      {1200, Free, kReached + kResumed + kReached + kResumed},
      {1300, Tick, kReached + kResumed + kReached + kResumed},  // free: nothing
      {2500, Full, kReached + kResumed + kReached + kResumed + kReached},
  };
  const auto lines = std::make_shared<testing::RecordedLines>();
  LimitNotice notice(lines, 10);
  const LimitNotice::Clock::time_point start{};
  for (const auto& step : steps) {
    const auto now = start + std::chrono::milliseconds(step.at);
    switch (step.event) {
      case Full:
        notice.Changed(GateState::kFull, now);
        break;
      case Free:
        notice.Changed(GateState::kPlaceFree, now);
        break;
      case Tick:
        notice.Tick(now);
        break;
    }
    EXPECT_EQ(Written(*lines), step.written) << "at " << step.at << " ms";
  }
  EXPECT_TRUE(lines->Of(Stream::kOut).empty()) << "the notice goes to stderr only";
}

}  // namespace
}  // namespace kestro
