#include "app/kestrod/log_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/support/peers.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Only stops a hang; no test here measures time.
constexpr auto kHangGuard = 60s;

// A pipe as the log's output, its read end in the test's hands. The pipe is
// made small, so it can be filled to stand for an output that nobody reads.
class LogQueueTest : public ::testing::Test {
 protected:
  LogQueueTest() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Two pages: a smaller pipe makes the fill shorter, and a pipe of one
    // page with a few bytes in it already counts as full to poll.
    ::fcntl(fds[1], F_SETPIPE_SZ, 2 * ::sysconf(_SC_PAGESIZE));
    // Only the test's own end is made non-blocking: the queue writes to a
    // blocking descriptor, as to a pipe shared with other programs.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  }
  ~LogQueueTest() override {
    if (fds[0] >= 0) ::close(fds[0]);
    ::close(fds[1]);
  }
  int Output() const { return fds[1]; }

  // Fills the pipe to the last byte: from now on a write to it blocks.
  void Fill() {
    filled = ::fcntl(fds[1], F_GETPIPE_SZ);
    ASSERT_GT(filled, 0);
    const std::string bytes(static_cast<std::size_t>(filled), '#');
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), filled);
  }
  // Reads the fill back out, making room again.
  void Unfill() { ASSERT_EQ(Read(static_cast<std::size_t>(filled)), std::string(filled, '#')); }

  // Reads `count` bytes, or what came before the hang guard.
  std::string Read(std::size_t count) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{fds[0], POLLIN, 0};
      ::poll(&readable, 1, 100);
      char chunk[4096];
      const ssize_t n = ::read(fds[0], chunk, std::min(sizeof chunk, count - got.size()));
      if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
  // What the pipe holds right now.
  std::string ReadNow() {
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }

  int fds[2] = {-1, -1};
  int filled = 0;
};

TEST_F(LogQueueTest, WritesEachLineWithItsEndInOrder) {
  LogQueue log(Output());
  for (const char* line : {"one", "two", "three"}) EXPECT_TRUE(log.Push(line));
  EXPECT_EQ(Read(14), "one\ntwo\nthree\n");
  EXPECT_EQ(log.Close(kHangGuard / 2), 0u);
}

// A stalled output never holds up whoever logs: once the queue is full,
// lines are dropped and counted, and the next line that gets in says how
// many were lost.
TEST_F(LogQueueTest, AFullQueueDropsAndCountsAndTheNextLineTellsHowMany) {
  Fill();
  LogQueue log(Output(), 3);
  for (const char* line : {"a", "b", "c"}) EXPECT_TRUE(log.Push(line)) << line;
  EXPECT_FALSE(log.Push("d"));
  EXPECT_FALSE(log.Push("e"));
  EXPECT_EQ(log.DroppedCount(), 2u);

  EXPECT_EQ(log.WaitingCount(), 3u);
  Unfill();
  EXPECT_EQ(Read(6), "a\nb\nc\n") << "the queued lines are written once there is room";
  ASSERT_TRUE(Eventually([&] { return log.WaitingCount() == 0; }));
  EXPECT_TRUE(log.Push("f"));
  EXPECT_EQ(log.DroppedCount(), 0u);
  const std::string note = "kestrod: 2 log lines dropped\n";
  EXPECT_EQ(Read(note.size() + 2), note + "f\n");
  EXPECT_EQ(log.Close(kHangGuard / 2), 0u);
  EXPECT_FALSE(log.Push("g")) << "a closed queue takes nothing";
}

// Closing writes what the output takes within the bound, and a note of the
// lines dropped at the end; an output that takes nothing more cannot hold
// the close past its bound.
struct CloseCase {
  const char* name;
  bool outputTakesMore;
  std::size_t unwritten;  // what Close reports
  const char* written;    // what reaches the output
};

class ClosingTest : public LogQueueTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClosingTest, FlushesWithinItsBound) {
  const CloseCase& c = GetParam();
  Fill();
  LogQueue log(Output(), 2);
  EXPECT_TRUE(log.Push("a"));
  EXPECT_TRUE(log.Push("b"));
  EXPECT_FALSE(log.Push("c"));
  EXPECT_FALSE(log.Push("d"));
  if (c.outputTakesMore) Unfill();
  // The bound is long where the output takes everything and short where it
  // takes nothing: a close that ignored it would hang, not just be slow.
  const auto limit = c.outputTakesMore ? kHangGuard / 2 : 200ms;
  auto closing = std::async(std::launch::async, [&] { return log.Close(limit); });
  ASSERT_EQ(closing.wait_for(kHangGuard), std::future_status::ready) << "Close never returned";
  EXPECT_EQ(closing.get(), c.unwritten);
  if (!c.outputTakesMore) Unfill();
  EXPECT_EQ(ReadNow(), c.written);
}

INSTANTIATE_TEST_SUITE_P(Outputs, ClosingTest,
                         ::testing::Values(CloseCase{"Draining", true, 0,
                                                     "a\nb\nkestrod: 2 log lines dropped\n"},
                                           CloseCase{"Stalled", false, 3, ""}),
                         [](const ::testing::TestParamInfo<CloseCase>& closeCase) {
                           return std::string(closeCase.param.name);
                         });

// An output that refuses the writes (its reader is gone) costs the lines
// but not the log: they count as dropped, and once the output takes lines
// again, the first says how many were lost.
TEST_F(LogQueueTest, LinesAnOutputRefusesCountAsDropped) {
  ::close(fds[0]);
  fds[0] = -1;
  LogQueue log(Output());
  for (const char* line : {"a", "b", "c"}) EXPECT_TRUE(log.Push(line));
  ASSERT_TRUE(Eventually([&] { return log.DroppedCount() == 3; }));

  // A reader again: the pipe opened anew through the writing end.
  fds[0] = ::open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(),
                  O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fds[0], 0);
  EXPECT_TRUE(log.Push("back"));
  const std::string expected = "kestrod: 3 log lines dropped\nback\n";
  EXPECT_EQ(Read(expected.size()), expected);
  EXPECT_EQ(log.Close(kHangGuard / 2), 0u);
}

}  // namespace
}  // namespace kestro
