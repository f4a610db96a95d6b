#include "app/kestrod/counting/status_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kestro {
namespace {

TEST(StatusTextTest, TellsMappingsAndConnections) {
  struct Case {
    int active;
    int failed;
    int accepted;  // per mapping: the first mapping's, then the second's
    int ended;
    int refused;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0, 0, "0 mappings active, 0 failed; 0 connections open, 0 served, 0 refused"},
      {3, 0, 6, 0, 0, "3 mappings active, 0 failed; 12 connections open, 12 served, 0 refused"},
      {2, 1, 5240, 5235, 3,
       "2 mappings active, 1 failed; 10 connections open, 10480 served, 6 refused"},
  };
  for (const Case& c : cases) {
    const auto program = std::make_shared<ProgramCounters>();
    program->Applied(c.active, c.failed);
    const auto first = ProgramCounters::AddMapping(program, {"", 1, "127.0.0.1", 2});
    const auto second = ProgramCounters::AddMapping(program, {"", 3, "127.0.0.1", 4});
    for (const auto& mapping : {first, second}) {
      for (int i = 0; i < c.accepted; ++i) mapping->Accepted();
      for (int i = 0; i < c.ended; ++i) mapping->Ended(1, 1);
      for (int i = 0; i < c.refused; ++i) mapping->Refused();
    }
    EXPECT_EQ(StatusText(*program), c.expected);
  }
}

// Served and refused are totals since the start: a mapping that is gone
// still counts in them, though its open connections no longer do.
TEST(StatusTextTest, TotalsKeepWhatStoppedMappingsCounted) {
  const auto program = std::make_shared<ProgramCounters>();
  program->Applied(1, 0);
  auto stopped = ProgramCounters::AddMapping(program, {"", 1, "127.0.0.1", 2});
  stopped->Accepted();
  stopped->Accepted();
  stopped->Refused();
  stopped.reset();
  const auto kept = ProgramCounters::AddMapping(program, {"", 3, "127.0.0.1", 4});
  kept->Accepted();
  EXPECT_EQ(StatusText(*program),
            "1 mapping active, 0 failed; 1 connection open, 3 served, 1 refused");
}

TEST(StatusTextTest, CountsUdpSessionsWhereUdpIsRelayed) {
  const auto program = std::make_shared<ProgramCounters>();
  program->Applied(1, 0);
  const auto udp = std::make_shared<DatagramCounters>();
  program->AddDatagramMapping({"", 53, "127.0.0.1", 5353}, udp);
  for (int i = 0; i < 3; ++i) udp->SessionMade();
  udp->SessionEnded(SessionEnd::kIdle);
  EXPECT_EQ(StatusText(*program),
            "1 mapping active, 0 failed; 0 connections open, 0 served, 0 refused; "
            "2 UDP sessions open");
}

}  // namespace
}  // namespace kestro
