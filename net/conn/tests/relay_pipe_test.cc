#include "net/conn/relay_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

namespace kestro {
namespace {

bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Each test starts from an empty pool (the pool is the process's; other
// tests of this program may have left pipes in it).
class RelayPipePool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::unique_ptr<RelayPipe>> drained;
    for (int i = RelayPipe::PooledCount(); i > 0; --i) drained.push_back(RelayPipe::Take());
    drained.clear();
    ASSERT_EQ(RelayPipe::PooledCount(), 0);
  }

  static std::vector<std::unique_ptr<RelayPipe>> TakeNew(int count) {
    std::vector<std::unique_ptr<RelayPipe>> pipes;
    for (int i = 0; i < count; ++i) {
      pipes.push_back(RelayPipe::Take());
      EXPECT_NE(pipes.back(), nullptr);
    }
    return pipes;
  }

  // Lets the pipes given back until now become idle. Not a measure of
  // speed: the pool's idle time is what is waited out.
  static void OutwaitTheIdleTime() {
    std::this_thread::sleep_for(RelayPipe::kIdleTime + std::chrono::milliseconds(100));
  }
};

TEST_F(RelayPipePool, ATakenPipeIsEmptyAndHoldsItsCapacity) {
  auto pipe = RelayPipe::Take();
  ASSERT_NE(pipe, nullptr);
  EXPECT_GE(pipe->Capacity(), 4096);
  EXPECT_EQ(::fcntl(pipe->WriteEnd(), F_GETPIPE_SZ), pipe->Capacity());
  int queued = -1;
  ASSERT_EQ(::ioctl(pipe->ReadEnd(), FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0);
  const int readEnd = pipe->ReadEnd();
  RelayPipe::GiveBack(std::move(pipe));
  EXPECT_EQ(RelayPipe::PooledCount(), 1);
  auto again = RelayPipe::Take();
  EXPECT_EQ(again->ReadEnd(), readEnd) << "the pool lends what it keeps";
  EXPECT_EQ(RelayPipe::PooledCount(), 0);
}

// The pool keeps at most kPoolSize pipes; those given back beyond that are
// closed at once, so a burst of transfers leaves no more descriptors behind.
TEST_F(RelayPipePool, KeepsAtMostItsSizeAndClosesTheRest) {
  constexpr int kExtra = 8;
  auto pipes = TakeNew(RelayPipe::kPoolSize + kExtra);
  std::vector<int> beyond;
  for (std::size_t i = RelayPipe::kPoolSize; i < pipes.size(); ++i) {
    beyond.push_back(pipes[i]->ReadEnd());
    beyond.push_back(pipes[i]->WriteEnd());
  }
  for (auto& pipe : pipes) RelayPipe::GiveBack(std::move(pipe));
  EXPECT_EQ(RelayPipe::PooledCount(), RelayPipe::kPoolSize);
  for (int fd : beyond) EXPECT_FALSE(IsOpen(fd)) << "descriptor " << fd;
}

// Pipes the pool has kept unused for its idle time are closed: by
// ReleaseIdle, and by a Take or GiveBack on the way.
TEST_F(RelayPipePool, ClosesPipesLeftIdle) {
  struct Case {
    const char* what;
    // Runs once the pooled pipes are idle, with a pipe taken before then.
    void (*after)(std::unique_ptr<RelayPipe> held);
    int keptAfterwards;
  };
  const Case cases[] = {
      {"ReleaseIdle", [](std::unique_ptr<RelayPipe>) { RelayPipe::ReleaseIdle(); }, 0},
      {"GiveBack", [](std::unique_ptr<RelayPipe> held) { RelayPipe::GiveBack(std::move(held)); },
       1},
      {"Take", [](std::unique_ptr<RelayPipe>) { EXPECT_NE(RelayPipe::Take(), nullptr); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pipes = TakeNew(4);
    std::unique_ptr<RelayPipe> held = std::move(pipes.back());
    pipes.pop_back();
    std::vector<int> descriptors;
    for (const auto& pipe : pipes) {
      descriptors.push_back(pipe->ReadEnd());
      descriptors.push_back(pipe->WriteEnd());
    }
    for (auto& pipe : pipes) RelayPipe::GiveBack(std::move(pipe));
    ASSERT_EQ(RelayPipe::PooledCount(), 3);
    OutwaitTheIdleTime();
    c.after(std::move(held));
    EXPECT_EQ(RelayPipe::PooledCount(), c.keptAfterwards);
    for (int fd : descriptors) EXPECT_FALSE(IsOpen(fd)) << "descriptor " << fd;
    SetUp();
  }
}

// A pipe given back within the idle time stays: only idle ones go.
TEST_F(RelayPipePool, KeepsPipesInRecentUse) {
  auto pipes = TakeNew(2);
  RelayPipe::GiveBack(std::move(pipes[0]));
  OutwaitTheIdleTime();
  RelayPipe::GiveBack(std::move(pipes[1]));  // releases the first, keeps itself
  EXPECT_EQ(RelayPipe::PooledCount(), 1);
  RelayPipe::ReleaseIdle();
  EXPECT_EQ(RelayPipe::PooledCount(), 1);
}

}  // namespace
}  // namespace kestro
