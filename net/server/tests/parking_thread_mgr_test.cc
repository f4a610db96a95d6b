/*
 * Runs two connections at once against a park that holds a single thread, then checks that the
 * park keeps to its bound, that it empties by itself and that no thread remains after the server
 * stops.
 */
#include "net/server/parking_thread_mgr.h"

#include <gtest/gtest.h>

#include <chrono>

#include "net/server/tests/parking_server.h"
#include "tests/support/peers.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::RawClient;

using ParkingTest = test_support::ParkingServerTest;

TEST_F(ParkingTest, IdleThreadsLeaveAndThePileIsBounded) {
  // Taken before Start, so that the count excludes the listener and the peer threads.
  const int baseline = testing::ThreadCount();
  Start(1, 100ms);
  {
    RawClient first(server.Bindings().BindingAt(0).Port());
    RawClient second(server.Bindings().BindingAt(0).Port());
    first.Send("1");
    second.Send("2");
    EXPECT_EQ(first.Receive(1), "1");
    EXPECT_EQ(second.Receive(1), "2");
  }
  EXPECT_TRUE(Eventually([&] {
    MutexLock lock(server.PeerThreads()->Lock());
    return server.PeerThreads()->Connections().empty();
  }));
  // May already be 0 if the 100 ms have passed.
  EXPECT_LE(manager->ParkedCount(), 1u);
  EXPECT_TRUE(Eventually([&] { return manager->ParkedCount() == 0; })) << "idle threads leave";
  server.SetActive(false);
  EXPECT_TRUE(Eventually([&] { return testing::ThreadCount() == baseline; }));
}

}  // namespace
}  // namespace kestro
