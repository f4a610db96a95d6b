#include "net/server/parking_thread_mgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/server/peer_thread.h"
#include "net/server/tcp_server.h"
#include "net/server/tests/echo_step.h"
#include "tests/support/peers.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::RawClient;

// A loopback server whose peers echo, served by a parking manager.
class ParkingTest : public ::testing::Test {
 protected:
  // A sanitizer starts a helper thread of its own with the first thread a
  // test makes; one made and ended here keeps it out of the counts.
  ParkingTest() {
    std::thread([] {}).join();
  }
  void Start(std::size_t maxParked, std::chrono::milliseconds idle) {
    manager = std::make_unique<ParkingThreadMgr>(nullptr, maxParked, idle);
    server.SetThreadMgr(manager.get());
    server.OnExecute = test_support::EchoChunk;
    server.Bindings().AddBinding().SetIP("127.0.0.1");
    server.SetActive(true);
  }
  ~ParkingTest() override {
    server.SetActive(false);
    manager.reset();
  }

  TIdTCPServer server{nullptr};
  std::unique_ptr<ParkingThreadMgr> manager;
};

TEST_F(ParkingTest, IdleThreadsLeaveAndThePileIsBounded) {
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
    return server.PeerThreads()->Threads().empty();
  }));
  EXPECT_LE(manager->ParkedCount(), 1u);
  EXPECT_TRUE(Eventually([&] { return manager->ParkedCount() == 0; })) << "idle threads leave";
  server.SetActive(false);
  EXPECT_TRUE(Eventually([&] { return testing::ThreadCount() == baseline; }));
}

}  // namespace
}  // namespace kestro
