/*
 * Exercises EpollSet against real descriptors: registration and its failure, time-outs, and
 * wake-ups from the same and from other threads. Each test makes its own set, registers a
 * descriptor together with the object that stands for it, and checks that Wait hands back that
 * object's address. A wake-up arrives through the same event array but with a null entry, which is
 * how the tests tell it from socket readiness.
 */
#include "net/stack/epoll_set.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "net/stack/error_numbers.h"

namespace kestro {
namespace {

// The set reports the address of the registered Side, so a Side must stay in place while it is
// registered.
struct Side {
  int fd = -1;
};

using Set = EpollSet<Side>;

// Owns both ends of a connected stream pair: a byte written to fds[1] makes fds[0] readable.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds) ::close(fd);
  }
  int fds[2] = {-1, -1};
};

TEST(EpollSet, ReportsTheEntryOfEachReadyDescriptor) {
  auto set = Set::Make(WakeMode::kOnce);
  ASSERT_NE(set, nullptr);
  SocketPair a;
  SocketPair b;
  Side sideA{a.fds[0]};
  Side sideB{b.fds[0]};
  ASSERT_EQ(set->Add(sideA.fd, EPOLLIN, sideA), 0);
  ASSERT_EQ(set->Add(sideB.fd, EPOLLIN, sideB), 0);
  ASSERT_EQ(::write(b.fds[1], "x", 1), 1);

  std::array<Set::Event, 4> events;
  // Only b has data, so the count is 1 although two descriptors are registered. The 5000 limit
  // lets a lost event fail the test instead of hanging it.
  ASSERT_EQ(set->Wait(events, 5000), 1);
  EXPECT_EQ(events[0].entry, &sideB);
  EXPECT_NE(events[0].events & EPOLLIN, 0u);

  // Changed to watch for room instead: ready at once, with the same entry.
  ASSERT_EQ(set->Modify(sideA.fd, EPOLLOUT, sideA), 0);
  // The byte sent to b is still unread, so b must leave the set for the next wait to report a
  // alone.
  set->Remove(sideB.fd);
  ASSERT_EQ(set->Wait(events, 5000), 1);
  EXPECT_EQ(events[0].entry, &sideA);
  EXPECT_NE(events[0].events & EPOLLOUT, 0u);
}

TEST(EpollSet, NothingReadyTimesOutEmpty) {
  auto set = Set::Make(WakeMode::kOnce);
  ASSERT_NE(set, nullptr);
  std::array<Set::Event, 4> events;
  EXPECT_EQ(set->Wait(events, 10), 0);
}

// A registration the system refuses is reported, not hidden: a regular file
// cannot be watched.
TEST(EpollSet, ARefusedRegistrationFailsWithItsErrorNumber) {
  auto set = Set::Make(WakeMode::kOnce);
  ASSERT_NE(set, nullptr);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Side side{::fileno(file)};
  EXPECT_EQ(set->Add(side.fd, EPOLLIN, side), -1);
  // Read straight after the failed Add, before another call can replace the thread's last error.
  EXPECT_EQ(sockops::LastError(), ErrorNumberFromErrno(EPERM));
  std::fclose(file);
}

struct WakeCase {
  const char* name;
  WakeMode mode;
  int wakeUpsSeen;  // of three waits after one Wake
};

class EpollSetWake : public ::testing::TestWithParam<WakeCase> {};

TEST_P(EpollSetWake, AWakeIsSeenOnceOrForGood) {
  auto set = Set::Make(GetParam().mode);
  ASSERT_NE(set, nullptr);
  set->Wake();
  int seen = 0;
  std::array<Set::Event, 4> events;
  for (int i = 0; i < 3; ++i) {
    const int count = set->Wait(events, 10);
    for (int e = 0; e < count; ++e) {
      // No descriptor is registered here, so a null entry can only come from Wake. With kOnce the
      // first wait uses it up and the other two time out, giving 1; with kForGood all three see
      // it, giving 3.
      if (events[static_cast<std::size_t>(e)].entry == nullptr) ++seen;
    }
  }
  EXPECT_EQ(seen, GetParam().wakeUpsSeen);
}

INSTANTIATE_TEST_SUITE_P(Modes, EpollSetWake,
                         ::testing::Values(WakeCase{"Once", WakeMode::kOnce, 1},
                                           WakeCase{"ForGood", WakeMode::kForGood, 3}),
                         [](const auto& param) { return std::string(param.param.name); });

// A wake from another thread ends a wait without a time limit.
TEST(EpollSet, WakeEndsAWaitWithoutLimitFromAnotherThread) {
  auto set = Set::Make(WakeMode::kForGood);
  ASSERT_NE(set, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      std::array<Set::Event, 1> events;
      if (set->Wait(events, -1) == 1 && events[0].entry == nullptr) ++woken;
    });
  }
  // Some threads may not have reached Wait yet. The lasting mode covers them too; a wake seen once
  // would leave the others blocked and the joins below would never return.
  set->Wake();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 3);
}

}  // namespace
}  // namespace kestro
