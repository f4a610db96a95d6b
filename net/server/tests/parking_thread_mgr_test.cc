#include "net/server/parking_thread_mgr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  ~Marker() override {
    --alive_;
    if (lingerOnEnd) {
      endingNow = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  std::atomic<int>& alive_;
  // Makes the thread that lets go of a Marker slow to do so.
  static inline std::atomic<bool> lingerOnEnd{false};
  static inline std::atomic<bool> endingNow{false};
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

// Checks what the steps of two connections saw: one thread, clean both times.
void ExpectServedAgainClean(const std::vector<Visit>& seen, int firstClient, int secondClient) {
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].thread, seen[0].thread) << "the waiting thread served again";
  for (const Visit& visit : seen) {
    EXPECT_TRUE(visit.attachmentWasEmpty);
    EXPECT_TRUE(visit.errorWasEmpty);
  }
  EXPECT_EQ(seen[0].clientPort, firstClient);
  EXPECT_EQ(seen[1].clientPort, secondClient) << "a fresh connection";
}

TEST_F(ParkingTest, AFollowerTakesItsServersNextConnectionItselfAndStartsClean) {
  Start(ParkingThreadMgr::kMaxParked, 60s);
  const int firstClient = Serve();
  ASSERT_TRUE(Eventually([&] { return server.FollowerCount() == 1; }));
  EXPECT_EQ(manager->ParkedCount(), 0u) << "it waits at its server, not in the park";
  EXPECT_EQ(attachments, 0) << "the first connection's Attachment went with it";
  const int threads = testing::ThreadCount();

  const int secondClient = Serve();
  ASSERT_TRUE(Eventually([&] { return server.FollowerCount() == 1; }));
  EXPECT_EQ(testing::ThreadCount(), threads) << "no thread was made for the second connection";
  EXPECT_EQ(manager->ParkedCount(), 0u);
  ExpectServedAgainClean(Visits(), firstClient, secondClient);
  EXPECT_EQ(attachments, 0);
  EXPECT_EQ(manager->LiveThreadCount(), 0u) << "a waiting follower is not listed as serving";
}

// Its followers' wait is long here: only the stop can end it in time.
TEST_F(ParkingTest, StoppingTheServerSendsItsFollowersToTheParkForAnyServer) {
  Start(ParkingThreadMgr::kMaxParked, 60s);
  const int firstClient = Serve();
  ASSERT_TRUE(Eventually([&] { return server.FollowerCount() == 1; }));
  server.SetActive(false);
  ASSERT_TRUE(Eventually([&] { return manager->ParkedCount() == 1; }));

  server.SetActive(true);
  const int threads = testing::ThreadCount();
  const int secondClient = Serve();
  EXPECT_EQ(testing::ThreadCount(), threads) << "the parked thread was handed out";
  ExpectServedAgainClean(Visits(), firstClient, secondClient);
}

TEST_F(ParkingTest, WaitingThreadsEndWithTheirServerAndManager) {
  const int baseline = testing::ThreadCount();
  Start(ParkingThreadMgr::kMaxParked, 60s);
  Serve();
  ASSERT_TRUE(Eventually([&] { return server.FollowerCount() == 1; }));
  Stop();
  EXPECT_TRUE(Eventually([&] { return testing::ThreadCount() == baseline; }));
}

// Clients keep their connections open, so a connection that a follower
// took while the server stopped, and that the ending of the peers missed,
// would keep its peer on the list.
TEST_F(ParkingTest, StoppingWhileFollowersTakeConnectionsLeavesNoPeerBehind) {
  Start(ParkingThreadMgr::kMaxParked, 60s);
  server.TerminateWaitTime = 2000;
  for (int round = 0; round < 8; ++round) {
    if (round > 0) server.SetActive(true);
    const int port = server.Bindings().BindingAt(0).Port();
    std::atomic<bool> stop{false};
    std::atomic<int> echoed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
      clients.emplace_back([&] {
        std::vector<std::unique_ptr<RawClient>> held;
        try {
          while (!stop) {
            auto client = std::make_unique<RawClient>(port, 2000);
            if (!client->Connected()) break;
            client->Send("x");
            if (client->Receive(1) != "x") break;  // the server has stopped
            ++echoed;
            held.push_back(std::move(client));
            // Every other connection ends at once: its thread becomes a
            // follower for the next one.
            if (held.size() % 2 == 0) held.pop_back();
          }
        } catch (const std::exception&) {
          // Reset by the stopping server: this client is done.
        }
      });
    }
    ASSERT_TRUE(Eventually([&] { return echoed >= 20; }));
    server.SetActive(false);
    {
      std::lock_guard lock(server.PeerThreads()->Lock());
      EXPECT_TRUE(server.PeerThreads()->Threads().empty()) << "round " << round;
    }
    stop = true;
    for (std::thread& client : clients) client.join();
  }
}

// A follower holds the listening socket open from the moment it takes its
// seat; once the server is inactive, the port must be free for anyone to
// bind, as a reload that moves a row to another mapper does at once. This
// follower is still letting go of its last connection when the stop comes.
TEST_F(ParkingTest, AStoppedServersPortIsFreeAtOnceDespiteItsFollowers) {
  Start(ParkingThreadMgr::kMaxParked, 60s);
  const int port = server.Bindings().BindingAt(0).Port();
  Marker::endingNow = false;
  Marker::lingerOnEnd = true;
  Serve();
  ASSERT_TRUE(Eventually([] { return Marker::endingNow.load(); }));
  server.SetActive(false);
  Marker::lingerOnEnd = false;
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << "errno " << errno;
  ::close(probe);
}

// Holds the thread that accepts a connection in the middle of its accept,
// before the connection is on the server's peer list, until released.
class HoldingIntercept : public TIdServerIntercept {
 public:
  HoldingIntercept() : TIdServerIntercept(nullptr) {}
  TIdConnectionIntercept* Accept(TIdSocketHandle& /*binding*/) override {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return &given_;
  }
  bool WaitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [this] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  TIdConnectionIntercept given_{nullptr};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

TEST_F(ParkingTest, StoppingWaitsForAFollowerInTheMiddleOfItsAccept) {
  server.AcceptPollTime = 60000;  // the listener's wait stays behind the follower's
  Start(ParkingThreadMgr::kMaxParked, 60s);
  Serve();
  ASSERT_TRUE(Eventually([&] { return server.FollowerCount() == 1; }));
  HoldingIntercept intercept;
  server.SetIntercept(&intercept);
  RawClient second(server.Bindings().BindingAt(0).Port());
  ASSERT_TRUE(intercept.WaitUntilHeld());

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server.SetActive(false);
    stopped = true;
  });
  // Nothing can end the stop's wait but the release below.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopped) << "the stop waits until the follower has listed its connection";
  intercept.Release();
  stopper.join();
  {
    std::lock_guard lock(server.PeerThreads()->Lock());
    EXPECT_TRUE(server.PeerThreads()->Threads().empty());
  }
  EXPECT_TRUE(second.ReadUntilClosed()) << "its connection was ended with the server";
  server.SetIntercept(nullptr);
  // The intercept goes with this test: the thread has to be done with the
  // connection that refers to it.
  EXPECT_TRUE(Eventually([&] { return manager->ParkedCount() == 1; }));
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
