#pragma once
// A loopback server whose peers echo, served by a parking manager: the
// fixture of the tests of the park and of the followers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

#include "net/server/parking_thread_mgr.h"
#include "net/server/tcp_server.h"
#include "net/server/tests/echo_step.h"
#include "tests/support/peers.h"

namespace kestro::test_support {

class ParkingServerTest : public ::testing::Test {
 protected:
  // A sanitizer starts a helper thread of its own with the first thread a
  // test makes; one made and ended here keeps it out of the counts, once
  // it is no longer listed (see ThreadListed).
  ParkingServerTest() {
    pid_t id = 0;
    std::thread([&id] { id = ::gettid(); }).join();
    EXPECT_TRUE(testing::Eventually([id] { return !testing::ThreadListed(id); }));
  }
  ~ParkingServerTest() override { Stop(); }

  void Start(std::size_t maxParked, std::chrono::milliseconds idle) {
    manager = std::make_unique<ParkingThreadMgr>(nullptr, maxParked, idle);
    server.SetThreadMgr(manager.get());
    server.OnExecute = EchoChunk;
    server.Bindings().AddBinding().SetIP("127.0.0.1");
    server.SetActive(true);
  }
  // Ends the server, then the manager with its parked threads.
  void Stop() {
    server.SetActive(false);
    manager.reset();
  }

  TIdTCPServer server{nullptr};
  std::unique_ptr<ParkingThreadMgr> manager;
};

}  // namespace kestro::test_support
