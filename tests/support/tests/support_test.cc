// The test support's own promises: reserved ports and test host subnets that
// no concurrent test process shares, a network without a way out, and the
// check that a thread really blocks.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/blocked_thread.h"
#include "tests/support/isolated_network.h"
#include "tests/support/lock_file.h"
#include "tests/support/peers.h"
#include "tests/support/test_host.h"

namespace kestro::testing {
namespace {

std::pair<int, int> EphemeralRange() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  range >> low >> high;
  return {low, high};
}

bool InEphemeralRange(int port) {
  const auto [low, high] = EphemeralRange();
  return port >= low && port <= high;
}

// A port the code under test binds later must not be one the system may
// give any outgoing connection meanwhile, nor one another test process got.
TEST(Ports, ReservedPortsLieOutsideTheSystemsRangeAndAreNeverSharedOut) {
  ASSERT_NE(EphemeralRange().first, 0);
  std::set<int> seen;
  for (int i = 0; i < 50; ++i) {
    const int port = UnusedPort();
    EXPECT_FALSE(InEphemeralRange(port)) << port;
    EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
    // Held: another process (or this one) cannot reserve it again.
    EXPECT_EQ(TryLockReservation("port-" + std::to_string(port)), -1) << port;
  }
  const int base = FreePortRange(10);
  for (int port = base; port < base + 10; ++port) {
    EXPECT_FALSE(InEphemeralRange(port)) << port;
    EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
  }
}

TEST(Ports, AReservedPortIsFreeToBind) {
  const int port = UnusedPort();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Two test hosts at once, in one process or two, get subnets, namespaces
// and links of their own.
TEST(TestHosts, TwoAtOnceShareNothing) {
  std::string whyNot;
  auto first = TestHost::Create(&whyNot);
  if (!first) GTEST_SKIP() << whyNot;
  auto second = TestHost::Create(&whyNot);
  ASSERT_NE(second, nullptr) << whyNot;
  EXPECT_NE(first->Address(), second->Address());
  // Both still work: making the second removed nothing of the first.
  for (const TestHost* host : {first.get(), second.get()}) {
    EXPECT_EQ(RunCommand(host->Inside({"ip", "addr", "show", "dev", "lo"})), 0);
  }
}

TEST(IsolatedNetwork, NothingLeavesThisMachine) {
  std::string whyNot;
  int connectError = 0;
  bool loopbackWorks = false;
  const bool ran = RunWithoutNetwork(
      [&] {
        // A datagram socket's connect only picks a route, and sends nothing.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in away{};
        away.sin_family = AF_INET;
        away.sin_port = htons(53);
        ::inet_pton(AF_INET, "192.0.2.1", &away.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&away), sizeof away) != 0) {
          connectError = errno;
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(53);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        loopbackWorks = ::connect(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        ::close(fd);
      },
      &whyNot);
  if (!ran) GTEST_SKIP() << whyNot;
  EXPECT_EQ(connectError, ENETUNREACH);
  EXPECT_TRUE(loopbackWorks);
}

TEST(BlockedThread, TellsWhichCallAThreadSleepsIn) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  BlockingThread receiver;
  std::thread receiving([&] {
    receiver.Mark();
    char byte = 0;
    EXPECT_EQ(::recv(pair[0], &byte, 1, 0), 1);
  });
  EXPECT_TRUE(receiver.WaitUntilBlockedIn(kReceiveCalls));
  std::atomic<pid_t> busyId{0};
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    busyId = ThisThreadId();
    while (!stop) {
    }
  });
  while (busyId == 0) std::this_thread::yield();
  EXPECT_FALSE(WaitUntilBlockedIn(busyId, kReceiveCalls, std::chrono::seconds(1)));
  stop = true;
  busy.join();
  ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
  receiving.join();
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace kestro::testing
