#include "net/server/parking_thread_mgr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/server/peer_thread.h"
#include "net/server/tcp_server.h"
#include "tests/support/peers.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::RawClient;

// What one connection's steps saw of the thread that served them.
struct Visit {
  const TIdPeerThread* thread = nullptr;
  bool attachmentWasEmpty = false;
  bool errorWasEmpty = false;
  int clientPort = 0;  // the connection's remote port: which client it is
};

struct Marker : TIdThreadAttachment {
  explicit Marker(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
  ~Marker() override { --alive_; }
  std::atomic<int>& alive_;
};

// A loopback server whose peers echo one chunk and leave an Attachment
// behind, served by a parking manager.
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
    server.OnConnect = [this](TIdPeerThread& thread) {
      Visit visit;
      visit.thread = &thread;
      visit.attachmentWasEmpty = thread.Attachment == nullptr;
      visit.errorWasEmpty = thread.EndingErrorText().empty();
      visit.clientPort = thread.PeerConnection()->Binding().RemotePort();
      thread.Attachment = std::make_unique<Marker>(attachments);
      std::lock_guard lock(mutex);
      visits.push_back(visit);
    };
    server.OnExecute = [](TIdPeerThread& thread) {
      TIdTCPServerConnection& connection = *thread.PeerConnection();
      const std::string chunk = connection.ReadAvailable();
      if (!chunk.empty()) connection.WriteText(chunk);
    };
    server.Bindings().AddBinding().SetIP("127.0.0.1");
    server.SetActive(true);
  }
  void Stop() {
    server.SetActive(false);
    manager.reset();
  }
  ~ParkingTest() override { Stop(); }

  // One connection that echoes and ends; returns the client's local port.
  int Serve() {
    RawClient client(server.Bindings().BindingAt(0).Port());
    client.Send("x");
    EXPECT_EQ(client.Receive(1), "x");
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }

  std::vector<Visit> Visits() {
    std::lock_guard lock(mutex);
    return visits;
  }

  std::atomic<int> attachments{0};
  std::mutex mutex;
  std::vector<Visit> visits;
  TIdTCPServer server{nullptr};
  std::unique_ptr<ParkingThreadMgr> manager;
};

TEST_F(ParkingTest, AThreadHandedOutAgainStartsClean) {
  Start(ParkingThreadMgr::kMaxParked, 60s);
  const int firstClient = Serve();
  ASSERT_TRUE(Eventually([&] { return manager->ParkedCount() == 1; }));
  EXPECT_EQ(attachments, 0) << "the first connection's Attachment went with it";
  const int threads = testing::ThreadCount();

  const int secondClient = Serve();
  ASSERT_TRUE(Eventually([&] { return manager->ParkedCount() == 1; }));
  EXPECT_EQ(testing::ThreadCount(), threads) << "no thread was made for the second connection";
  const std::vector<Visit> seen = Visits();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].thread, seen[0].thread) << "the parked thread served again";
  for (const Visit& visit : seen) {
    EXPECT_TRUE(visit.attachmentWasEmpty);
    EXPECT_TRUE(visit.errorWasEmpty);
  }
  EXPECT_EQ(seen[0].clientPort, firstClient);
  EXPECT_EQ(seen[1].clientPort, secondClient) << "a fresh connection";
  EXPECT_EQ(attachments, 0);
}

TEST_F(ParkingTest, ParkedThreadsEndWithTheirManager) {
  const int baseline = testing::ThreadCount();
  Start(ParkingThreadMgr::kMaxParked, 60s);
  Serve();
  ASSERT_TRUE(Eventually([&] { return manager->ParkedCount() == 1; }));
  Stop();
  EXPECT_TRUE(Eventually([&] { return testing::ThreadCount() == baseline; }));
}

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
    std::lock_guard lock(server.PeerThreads()->Lock());
    return server.PeerThreads()->Threads().empty();
  }));
  EXPECT_LE(manager->ParkedCount(), 1u);
  EXPECT_TRUE(Eventually([&] { return manager->ParkedCount() == 0; })) << "idle threads leave";
  server.SetActive(false);
  EXPECT_TRUE(Eventually([&] { return testing::ThreadCount() == baseline; }));
}

}  // namespace
}  // namespace kestro
