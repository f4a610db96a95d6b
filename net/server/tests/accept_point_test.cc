#include "net/server/accept_point.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/server/parking_thread_mgr.h"
#include "net/server/peer_thread.h"
#include "net/server/tcp_server.h"
#include "net/server/tests/parking_server.h"
#include "tests/support/blocked_thread.h"
#include "tests/support/peers.h"
#include "tests/support/sync.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using test_support::kHangGuard;
using testing::Eventually;
using testing::RawClient;

// --- The accept point by itself, on listening sockets of its own ---

using Outcome = std::pair<AcceptPoint::Wait, AcceptPoint::Listening*>;

constexpr int kLongWait = 60000;  // ms; only a fault lets a wait run out

// Listening sockets on 127.0.0.1, at ports the system picks, all watched
// by one point.
class AcceptPointTest : public ::testing::Test {
 protected:
  void Listen(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockets.push_back(std::make_shared<const SocketDescriptor>(fd, true));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << errno;
      ASSERT_EQ(::listen(fd, 16), 0) << errno;
      ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
      ports.push_back(ntohs(address.sin_port));
    }
    point = AcceptPoint::Make(sockets);
    ASSERT_NE(point, nullptr);
  }
  // One wait at the point, on a thread of its own.
  std::future<Outcome> Waiter(int timeoutMs) {
    return std::async(std::launch::async, [this, timeoutMs] {
      AcceptPoint::Listening* ready = nullptr;
      const AcceptPoint::Wait wait = point->Next(AcceptPoint::Waiter::kFollower, timeoutMs, ready);
      return Outcome{wait, ready};
    });
  }

  std::vector<SocketLease> sockets;
  std::vector<int> ports;
  std::shared_ptr<AcceptPoint> point;
};

bool Done(const std::future<Outcome>& waiter) {
  return waiter.wait_for(0s) == std::future_status::ready;
}

std::size_t DoneCount(const std::vector<std::future<Outcome>>& waiters) {
  std::size_t done = 0;
  for (const auto& waiter : waiters) done += Done(waiter) ? 1 : 0;
  return done;
}

// The outcome of the one waiter that is done, which leaves `waiters`.
Outcome TakeTheDoneOne(std::vector<std::future<Outcome>>& waiters) {
  const auto done = std::find_if(waiters.begin(), waiters.end(), Done);
  if (done == waiters.end()) return {AcceptPoint::Wait::kIdle, nullptr};
  Outcome outcome = done->get();
  waiters.erase(done);
  return outcome;
}

TEST_F(AcceptPointTest, EachSocketIsReportedWithItsOwnEntry) {
  Listen(2);
  AcceptPoint::Listening* ready = nullptr;
  EXPECT_EQ(point->Next(AcceptPoint::Waiter::kFollower, 10, ready), AcceptPoint::Wait::kIdle)
      << "nothing waits yet";
  RawClient client(ports[1]);
  ASSERT_EQ(point->Next(AcceptPoint::Waiter::kFollower, kLongWait, ready),
            AcceptPoint::Wait::kReady);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->socket, sockets[1]);
}

// The connection is never accepted, so its socket stays ready throughout:
// only the one-shot watch keeps the other waiters asleep.
TEST_F(AcceptPointTest, AConnectionIsToldToOneWaiterUntilItsSocketIsRearmed) {
  Listen(1);
  std::vector<std::future<Outcome>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(Waiter(kLongWait));
  RawClient client(ports[0]);
  ASSERT_TRUE(Eventually([&] { return DoneCount(waiters) == 1; }));
  // The connection's wake-ups were all given as it came; once every thread
  // is at rest again, a second waiter woken by it would be done too.
  ASSERT_TRUE(testing::WaitUntilOthersRest());
  EXPECT_EQ(DoneCount(waiters), 1u) << "one connection woke two waiters";

  const Outcome first = TakeTheDoneOne(waiters);
  ASSERT_EQ(first.first, AcceptPoint::Wait::kReady);
  point->Rearm(*first.second);
  ASSERT_TRUE(Eventually([&] { return DoneCount(waiters) == 1; })) << "rearmed, it is told again";
  const Outcome second = TakeTheDoneOne(waiters);
  EXPECT_EQ(second.first, AcceptPoint::Wait::kReady);
  EXPECT_EQ(second.second, first.second);

  point->Stop();
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(waiter.get().first, AcceptPoint::Wait::kStopped);
  }
}

TEST_F(AcceptPointTest, StopWakesEveryWaiterAndEveryLaterWait) {
  Listen(1);
  std::vector<std::future<Outcome>> waiters;
  for (std::size_t i = 0; i < AcceptPoint::kMaxFollowers + 1; ++i) {
    waiters.push_back(Waiter(kLongWait));
  }
  point->Stop();
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(waiter.get().first, AcceptPoint::Wait::kStopped);
  }
  // A wait without a limit would hang unless the stop stays in force.
  auto later = Waiter(-1);
  ASSERT_EQ(later.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(later.get().first, AcceptPoint::Wait::kStopped);
  EXPECT_TRUE(point->Stopped());
}

TEST_F(AcceptPointTest, SeatsAreLimited) {
  Listen(1);
  std::vector<std::unique_ptr<AcceptPoint::Seat>> seats;
  for (std::size_t i = 0; i < AcceptPoint::kMaxFollowers; ++i) {
    seats.push_back(AcceptPoint::TakeSeat(point));
    ASSERT_NE(seats.back(), nullptr) << i;
  }
  EXPECT_EQ(point->FollowerCount(), AcceptPoint::kMaxFollowers);
  EXPECT_EQ(AcceptPoint::TakeSeat(point), nullptr) << "one follower too many";
  seats.pop_back();
  seats.push_back(AcceptPoint::TakeSeat(point));
  EXPECT_NE(seats.back(), nullptr) << "a seat given back is free again";
  seats.clear();
  EXPECT_EQ(point->FollowerCount(), 0u);
}

// What a stop waits for: a follower's seat, which holds the listening
// sockets open, or a follower between its wake-up and the listing of its
// connection.
enum class Hold { kSeat, kAccept };

class StopWaitsFor : public AcceptPointTest, public ::testing::WithParamInterface<Hold> {};

TEST_P(StopWaitsFor, ItsRelease) {
  Listen(1);
  std::unique_ptr<AcceptPoint::Seat> seat;
  if (GetParam() == Hold::kSeat) {
    seat = AcceptPoint::TakeSeat(point);
    ASSERT_NE(seat, nullptr);
  } else {
    ASSERT_TRUE(point->EnterAccept());
  }
  auto stopped = std::async(std::launch::async, [this] { point->Stop(); });
  ASSERT_TRUE(Eventually([&] { return point->Stopped(); }));
  // Nothing can end the stop's wait but the release below.
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(AcceptPoint::TakeSeat(point), nullptr) << "a stopped point gives no seat";
  EXPECT_FALSE(point->EnterAccept()) << "nor lets anyone accept";
  if (GetParam() == Hold::kSeat) {
    seat.reset();
  } else {
    point->LeaveAccept();
  }
  EXPECT_EQ(stopped.wait_for(kHangGuard), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(AcceptPoint, StopWaitsFor, ::testing::Values(Hold::kSeat, Hold::kAccept),
                         [](const ::testing::TestParamInfo<Hold>& hold) {
                           return hold.param == Hold::kSeat ? "Seat" : "Accept";
                         });

// --- Followers at a server ---

// What one connection's steps saw of the thread that served them.
struct Visit {
  const TIdPeerThread* thread = nullptr;
  bool attachmentWasEmpty = false;
  bool errorWasEmpty = false;
  int clientPort = 0;  // the connection's remote port: which client it is
};

struct Marker : ConnectionRecord {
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

// The parking server, whose peers also leave an Attachment behind and
// record what they saw.
class FollowerTest : public test_support::ParkingServerTest {
 protected:
  void Start(std::size_t maxParked, std::chrono::milliseconds idle) {
    server.OnConnect = [this](ServedConnection& connection) {
      Visit visit;
      const TIdPeerThread* thread = CallingPeer();
      visit.thread = thread;
      visit.attachmentWasEmpty =
          connection.Attachment == nullptr && thread != nullptr && thread->Attachment == nullptr;
      visit.errorWasEmpty = thread != nullptr && thread->EndingErrorText().empty();
      visit.clientPort = connection.Connection().Binding().RemotePort();
      connection.Attachment = std::make_unique<Marker>(attachments);
      std::lock_guard lock(mutex);
      visits.push_back(visit);
    };
    ParkingServerTest::Start(maxParked, idle);
  }
  // The peer thread that runs the calling step, found among the manager's
  // threads.
  const TIdPeerThread* CallingPeer() const {
    for (TIdThread* thread : manager->LiveThreadsSnapshot()) {
      if (thread->IsCallingThread()) return dynamic_cast<const TIdPeerThread*>(thread);
    }
    return nullptr;
  }
  // Before the members that the steps and the Attachments use go.
  ~FollowerTest() override {
    Stop();
    EXPECT_TRUE(Eventually([&] { return attachments == 0; }))
        << "an Attachment outlived its connection";
  }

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

// The follower counts as one before it waits, so the listener may still be
// the last to wait and take a connection; it then hands it to a new
// thread. Connections are served one after another until a thread serves
// the one after its own: then no thread was made for it.
TEST_F(FollowerTest, AFollowerTakesItsServersNextConnectionItselfAndStartsClean) {
  server.AcceptPollTime = 60000;  // the listener waits again only after it accepted
  Start(ParkingThreadMgr::kMaxParked, 60s);
  Serve();
  bool followed = false;
  for (int i = 0; i < 20 && !followed; ++i) {
    ASSERT_TRUE(Eventually([&] { return server.FollowerCount() >= 1; }));
    EXPECT_EQ(manager->ParkedCount(), 0u) << "it waits at its server, not in the park";
    const int threads = testing::ThreadCount();
    const int client = Serve();
    const std::vector<Visit> seen = Visits();
    ASSERT_GE(seen.size(), 2u);
    const Visit& last = seen.back();
    EXPECT_TRUE(last.attachmentWasEmpty);
    EXPECT_TRUE(last.errorWasEmpty);
    EXPECT_EQ(last.clientPort, client) << "a fresh connection";
    followed = last.thread == seen[seen.size() - 2].thread;
    if (followed) {
      // Not equal: a thread that ended before may still have been counted.
      EXPECT_LE(testing::ThreadCount(), threads) << "no thread was made for its connection";
    }
  }
  EXPECT_TRUE(followed) << "no follower took a connection";
  EXPECT_TRUE(Eventually([&] { return attachments == 0; }))
      << "each Attachment went with its connection";
  EXPECT_TRUE(Eventually([&] { return manager->LiveThreadCount() == 0u; }))
      << "a waiting follower is not listed as serving";
  EXPECT_EQ(manager->ParkedCount(), 0u);
}

// Its followers' wait is long here: only the stop can end it in time.
// While a follower waits, the listener takes no connection: it stays out of
// the wait until none does. Each connection is made once a follower waits
// and the listener has stepped aside (its short poll time lets it see the
// follower soon); every one is then a follower's. A listener that is in its
// wait already when a follower comes is a race the design leaves open, so
// the test does not make connections then.
TEST_F(FollowerTest, TheListenerStaysOutWhileAFollowerWaits) {
  server.AcceptPollTime = 20;
  Start(ParkingThreadMgr::kMaxParked, std::chrono::seconds(60));
  Serve();  // the listener's: nobody follows yet
  const TIdTCPServer::AcceptCounts before = server.Accepts();
  constexpr int kConnections = 100;
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_TRUE(Eventually([&] { return server.OnlyFollowersWait(); })) << "connection " << i;
    Serve();
  }
  const TIdTCPServer::AcceptCounts after = server.Accepts();
  EXPECT_EQ(after.byListener, before.byListener) << "the listener took connections";
  EXPECT_EQ(after.byFollowers - before.byFollowers, static_cast<std::uint64_t>(kConnections));
}

TEST_F(FollowerTest, StoppingTheServerSendsItsFollowersToTheParkForAnyServer) {
  Start(ParkingThreadMgr::kMaxParked, 60s);
  const int firstClient = Serve();
  ASSERT_TRUE(Eventually([&] { return server.FollowerCount() == 1; }));
  server.SetActive(false);
  ASSERT_TRUE(Eventually([&] { return manager->ParkedCount() == 1; }));

  server.SetActive(true);
  const int threads = testing::ThreadCount();
  const int secondClient = Serve();
  // The stopped listener may still have been counted.
  EXPECT_LE(testing::ThreadCount(), threads) << "the parked thread was handed out";
  ExpectServedAgainClean(Visits(), firstClient, secondClient);
}

TEST_F(FollowerTest, WaitingThreadsEndWithTheirServerAndManager) {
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
TEST_F(FollowerTest, StoppingWhileFollowersTakeConnectionsLeavesNoPeerBehind) {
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
      MutexLock lock(server.PeerThreads()->Lock());
      EXPECT_TRUE(server.PeerThreads()->Connections().empty()) << "round " << round;
    }
    stop = true;
    for (std::thread& client : clients) client.join();
  }
}

// A follower holds the listening socket open from the moment it takes its
// seat; once the server is inactive, the port must be free for anyone to
// bind, as a reload that moves a row to another mapper does at once. This
// follower is still letting go of its last connection when the stop comes.
TEST_F(FollowerTest, AStoppedServersPortIsFreeAtOnceDespiteItsFollowers) {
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

TEST_F(FollowerTest, StoppingWaitsForAFollowerInTheMiddleOfItsAccept) {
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
  // Nothing can end the stop's wait but the release below: with every
  // thread at rest, a stop that did not wait would be over.
  ASSERT_TRUE(testing::WaitUntilOthersRest());
  EXPECT_FALSE(stopped) << "the stop waits until the follower has listed its connection";
  intercept.Release();
  stopper.join();
  {
    MutexLock lock(server.PeerThreads()->Lock());
    EXPECT_TRUE(server.PeerThreads()->Connections().empty());
  }
  EXPECT_TRUE(second.ReadUntilClosed()) << "its connection was ended with the server";
  server.SetIntercept(nullptr);
  // The intercept goes with this test: the thread has to be done with the
  // connection that refers to it.
  EXPECT_TRUE(Eventually([&] { return manager->ParkedCount() == 1; }));
}

}  // namespace
}  // namespace kestro
