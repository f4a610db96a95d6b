#include "app/kestrod/output/log_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "tests/support/blocked_thread.h"
#include "tests/support/peers.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Only stops a hang; no test here measures time.
constexpr auto kHangGuard = 60s;

// A pipe as an output of the queue, its read end in the test's hands. The
// pipe is made small, so it can be filled to stand for an output that
// nobody reads.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    // Two pages: a smaller pipe makes the fill shorter, and a pipe of one
    // page with a few bytes in it already counts as full to a wait.
    ::fcntl(fds_[1], F_SETPIPE_SZ, 2 * ::sysconf(_SC_PAGESIZE));
    // Only the test's own end is made non-blocking: the queue writes to a
    // blocking descriptor, as to a pipe shared with other programs.
    ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
  }
  ~Pipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int WriteEnd() const { return fds_[1]; }

  // Fills the pipe to the last byte: from now on a write to it blocks.
  void Fill() {
    filled_ = ::fcntl(fds_[1], F_GETPIPE_SZ);
    ASSERT_GT(filled_, 0);
    const std::string bytes(static_cast<std::size_t>(filled_), '#');
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), filled_);
  }
  // Reads the fill back out, making room again.
  void Unfill() { ASSERT_EQ(Read(static_cast<std::size_t>(filled_)), std::string(filled_, '#')); }

  // Reads `count` bytes, or what came before the hang guard.
  std::string Read(std::size_t count) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{fds_[0], POLLIN, 0};
      ::poll(&readable, 1, 100);
      char chunk[4096];
      const ssize_t n = ::read(fds_[0], chunk, std::min(sizeof chunk, count - got.size()));
      if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
  // What the pipe holds right now.
  std::string ReadNow() {
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fds_[0], chunk, sizeof chunk)) > 0;) {
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }

  // The reader goes away: writes fail from now on.
  void CloseReadEnd() {
    ::close(fds_[0]);
    fds_[0] = -1;
  }
  // A reader again: the pipe opened anew through the writing end.
  void ReopenReadEnd() {
    fds_[0] = ::open(("/proc/self/fd/" + std::to_string(fds_[1])).c_str(),
                     O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fds_[0], 0);
  }

 private:
  int fds_[2] = {-1, -1};
  int filled_ = 0;
};

// A queue's two outputs, each a pipe of its own.
class LogQueueTest : public ::testing::Test {
 protected:
  Pipe out;
  Pipe err;
};

TEST_F(LogQueueTest, WritesEachLineWithItsEndInOrderToItsOwnOutput) {
  LogQueue log(out.WriteEnd(), err.WriteEnd());
  for (const char* line : {"one", "two", "three"}) EXPECT_TRUE(log.Push(Stream::kErr, line));
  EXPECT_TRUE(log.Push(Stream::kOut, "ready"));
  EXPECT_EQ(err.Read(14), "one\ntwo\nthree\n");
  EXPECT_EQ(out.Read(6), "ready\n");
  EXPECT_EQ(log.Close(kHangGuard / 2), 0u);
  EXPECT_EQ(err.ReadNow() + out.ReadNow(), "") << "nothing more, nowhere else";
}

// One output that nobody reads holds up the other one's lines only as long
// as the writer takes to see them: the status line still reaches a script
// while stderr is stalled.
TEST_F(LogQueueTest, AStalledOutputHoldsUpNotTheOther) {
  err.Fill();
  LogQueue log(out.WriteEnd(), err.WriteEnd());
  EXPECT_TRUE(log.Push(Stream::kErr, "stuck"));
  // The writer waits for room on stderr when the status line comes: a push
  // wakes it from its wait at once, so a sleep there now is that wait.
  ASSERT_TRUE(Eventually([] {
    return testing::ThreadsBlockedIn({SYS_epoll_wait, SYS_epoll_pwait}) == 1;
  })) << "the writer never waited for room";
  EXPECT_TRUE(log.Push(Stream::kOut, "ready: 1"));
  EXPECT_TRUE(log.Push(Stream::kOut, "ready: 2"));
  EXPECT_EQ(out.Read(18), "ready: 1\nready: 2\n");
  EXPECT_EQ(log.WaitingCount(Stream::kErr), 1u);
  err.Unfill();
  EXPECT_EQ(err.Read(6), "stuck\n");
  EXPECT_EQ(log.Close(kHangGuard / 2), 0u);
}

// stdout and stderr into one pipe (`2>&1`): the lines of both come out in
// the order they were queued.
TEST_F(LogQueueTest, StreamsSharingAnOutputKeepTheirOrderAcrossBoth) {
  const int sameAsErr = ::dup(err.WriteEnd());
  ASSERT_GE(sameAsErr, 0);
  std::string expected;
  {
    LogQueue log(sameAsErr, err.WriteEnd());
    for (int i = 0; i < 200; ++i) {
      const Stream stream = i % 3 == 0 ? Stream::kOut : Stream::kErr;
      const std::string line = (stream == Stream::kOut ? "out " : "err ") + std::to_string(i);
      EXPECT_TRUE(log.Push(stream, line));
      expected += line + "\n";
    }
    EXPECT_EQ(err.Read(expected.size()), expected);
    EXPECT_EQ(log.Close(kHangGuard / 2), 0u);
  }
  ::close(sameAsErr);
}

// A regular file (`2>log.txt`) and /dev/null cannot be waited on, and never
// make a writer wait: their lines are written at once.
TEST(LogQueueOutputs, ARegularFileAndDevNullAreWrittenWithoutAWait) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  {
    LogQueue log(devNull, ::fileno(file));
    for (const char* line : {"accepted: a", "closed: a"}) EXPECT_TRUE(log.Push(Stream::kErr, line));
    EXPECT_TRUE(log.Push(Stream::kOut, "ready: 1 mappings active, 0 failed"));
    EXPECT_TRUE(Eventually([&] {
      return log.WaitingCount(Stream::kOut) == 0 && log.WaitingCount(Stream::kErr) == 0;
    }));
    EXPECT_EQ(log.Close(kHangGuard / 2), 0u);
    EXPECT_EQ(log.DroppedCount(Stream::kOut) + log.DroppedCount(Stream::kErr), 0u);
  }
  std::string written(64, '\0');
  const ssize_t n = ::pread(::fileno(file), written.data(), written.size(), 0);
  written.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(written, "accepted: a\nclosed: a\n");
  ::close(devNull);
  std::fclose(file);
}

// A stalled output never holds up whoever logs: once the queue is full,
// lines are dropped and counted, and the next line that gets in says how
// many were lost.
TEST_F(LogQueueTest, AFullQueueDropsAndCountsAndTheNextLineTellsHowMany) {
  err.Fill();
  LogQueue log(out.WriteEnd(), err.WriteEnd(), 3);
  for (const char* line : {"a", "b", "c"}) EXPECT_TRUE(log.Push(Stream::kErr, line)) << line;
  EXPECT_FALSE(log.Push(Stream::kErr, "d"));
  EXPECT_FALSE(log.Push(Stream::kErr, "e"));
  EXPECT_EQ(log.DroppedCount(Stream::kErr), 2u);
  EXPECT_TRUE(log.Push(Stream::kOut, "x")) << "the other stream has a queue of its own";

  EXPECT_EQ(log.WaitingCount(Stream::kErr), 3u);
  err.Unfill();
  EXPECT_EQ(err.Read(6), "a\nb\nc\n") << "the queued lines are written once there is room";
  ASSERT_TRUE(Eventually([&] { return log.WaitingCount(Stream::kErr) == 0; }));
  EXPECT_TRUE(log.Push(Stream::kErr, "f"));
  EXPECT_EQ(log.DroppedCount(Stream::kErr), 0u);
  const std::string note = "kestrod: 2 log lines dropped\n";
  EXPECT_EQ(err.Read(note.size() + 2), note + "f\n");
  EXPECT_EQ(out.Read(2), "x\n");
  EXPECT_EQ(log.Close(kHangGuard / 2), 0u);
  EXPECT_FALSE(log.Push(Stream::kErr, "g")) << "a closed queue takes nothing";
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
  err.Fill();
  LogQueue log(out.WriteEnd(), err.WriteEnd(), 2);
  EXPECT_TRUE(log.Push(Stream::kErr, "a"));
  EXPECT_TRUE(log.Push(Stream::kErr, "b"));
  EXPECT_FALSE(log.Push(Stream::kErr, "c"));
  EXPECT_FALSE(log.Push(Stream::kErr, "d"));
  if (c.outputTakesMore) err.Unfill();
  // The bound is long where the output takes everything and short where it
  // takes nothing: a close that ignored it would hang, not just be slow.
  const auto limit = c.outputTakesMore ? kHangGuard / 2 : 200ms;
  auto closing = std::async(std::launch::async, [&] { return log.Close(limit); });
  ASSERT_EQ(closing.wait_for(kHangGuard), std::future_status::ready) << "Close never returned";
  EXPECT_EQ(closing.get(), c.unwritten);
  if (!c.outputTakesMore) err.Unfill();
  EXPECT_EQ(err.ReadNow(), c.written);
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
  err.CloseReadEnd();
  LogQueue log(out.WriteEnd(), err.WriteEnd());
  for (const char* line : {"a", "b", "c"}) EXPECT_TRUE(log.Push(Stream::kErr, line));
  ASSERT_TRUE(Eventually([&] { return log.DroppedCount(Stream::kErr) == 3; }));

  err.ReopenReadEnd();
  EXPECT_TRUE(log.Push(Stream::kErr, "back"));
  const std::string expected = "kestrod: 3 log lines dropped\nback\n";
  EXPECT_EQ(err.Read(expected.size()), expected);
  EXPECT_EQ(log.Close(kHangGuard / 2), 0u);
}

}  // namespace
}  // namespace kestro
