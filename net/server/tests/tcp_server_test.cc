#include "net/server/tcp_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "net/server/parking_thread_mgr.h"
#include "net/server/peer_thread.h"
#include "net/server/tests/echo_step.h"
#include "net/server/thread_mgr_default.h"
#include "net/stack/error_numbers.h"
#include "net/stack/global_stack.h"
#include "net/stack/sockets_ops.h"
#include "net/stack/stack_bsd.h"
#include "tests/support/peers.h"
#include "tests/support/stack_kind.h"
#include "tests/support/sync.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::RawClient;

int ConnectionCount(const TIdTCPServer& server) {
  int count = 0;
  for (Component* component : server.Components()) {
    if (dynamic_cast<TIdTCPServerConnection*>(component) != nullptr) ++count;
  }
  return count;
}

std::size_t PeerCount(const TIdTCPServer& server) {
  MutexLock lock(server.PeerThreads()->Lock());
  return server.PeerThreads()->Connections().size();
}

// A server on loopback whose peers echo what they read and count their
// connect and disconnect steps.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    server.OnConnect = [this](ServedConnection&) { ++connects; };
    server.OnDisconnect = [this](ServedConnection&) { ++disconnects; };
    server.OnExecute = test_support::EchoChunk;
  }
  ~ServerTest() override { server.SetActive(false); }

  // A binding on 127.0.0.1 at a port the system picks.
  TIdSocketHandle& AddLoopbackBinding() {
    TIdSocketHandle& binding = server.Bindings().AddBinding();
    binding.SetIP("127.0.0.1");
    binding.SetPort(0);
    return binding;
  }
  int PortOf(int binding) { return server.Bindings().BindingAt(binding).Port(); }

  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  TIdTCPServer server{nullptr};
};

TEST_F(ServerTest, ActivationWithoutBindingsListensEverywhereAtDefaultPortAndKeepsTheBinding) {
  const int port = testing::FreePortRange(1);
  server.SetDefaultPort(port);
  server.SetActive(true);
  ASSERT_EQ(server.Bindings().Count(), 1);
  EXPECT_EQ(server.Bindings().BindingAt(0).IP(), "0.0.0.0") << "all local addresses";
  EXPECT_EQ(PortOf(0), port);
  RawClient client(port);
  client.Send("hello");
  EXPECT_EQ(client.Receive(5), "hello");

  server.SetActive(false);
  ASSERT_EQ(server.Bindings().Count(), 1) << "the binding stays for the next activation";
  server.SetActive(true);
  EXPECT_EQ(server.Bindings().Count(), 1);
  RawClient again(port);
  again.Send("again");
  EXPECT_EQ(again.Receive(5), "again");
}

TEST_F(ServerTest, SettingActiveToItsCurrentValueChangesNothing) {
  server.SetActive(false);
  EXPECT_EQ(server.Bindings().Count(), 0) << "an inactive server stays untouched";
  EXPECT_EQ(server.ThreadMgr(), nullptr);

  AddLoopbackBinding();
  server.SetActive(true);
  const TIdSocket listening = server.Bindings().BindingAt(0).SocketHandle();
  TIdThreadMgr* manager = server.ThreadMgr();
  RawClient first(PortOf(0));
  first.Send("1");
  EXPECT_EQ(first.Receive(1), "1");

  server.SetActive(true);
  EXPECT_EQ(server.Bindings().Count(), 1);
  EXPECT_EQ(server.Bindings().BindingAt(0).SocketHandle(), listening);
  EXPECT_EQ(server.ThreadMgr(), manager);
  first.Send("2");
  EXPECT_EQ(first.Receive(1), "2") << "a connection open before goes on";
}

// Records the listening port of every connection the listener accepts, on
// the listener thread; the first call waits until the test lets it go, so
// the connections made meanwhile are all waiting at the next step. It gives
// no connection intercept, so each connection is dropped right after.
class RecordingIntercept : public TIdServerIntercept {
 public:
  RecordingIntercept() : TIdServerIntercept(nullptr) {}
  TIdConnectionIntercept* Accept(TIdSocketHandle& binding) override {
    std::unique_lock lock(mutex);
    ports.push_back(binding.Port());
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
    return nullptr;  // no intercept: the connection is dropped; only the order matters here
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> ports;
  bool released = false;
};

TEST_F(ServerTest, ConnectionsWaitingOnSeveralBindingsAreAcceptedInBindingOrder) {
  RecordingIntercept intercept;
  server.SetIntercept(&intercept);
  AddLoopbackBinding();
  AddLoopbackBinding();
  server.SetActive(true);

  RawClient holder(PortOf(0));  // keeps the listener busy in its step
  {
    std::unique_lock lock(intercept.mutex);
    ASSERT_TRUE(intercept.changed.wait_for(lock, 30s, [&] { return intercept.ports.size() == 1; }));
  }
  RawClient second(PortOf(1));  // the later binding's connection arrives first
  RawClient first(PortOf(0));
  std::this_thread::sleep_for(50ms);  // both are queued; the order holds either way
  {
    std::lock_guard lock(intercept.mutex);
    intercept.released = true;
  }
  intercept.changed.notify_all();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(intercept.mutex);
    return intercept.ports.size() == 3;
  }));
  {
    std::lock_guard lock(intercept.mutex);
    EXPECT_EQ(intercept.ports, (std::vector<int>{PortOf(0), PortOf(0), PortOf(1)}));
  }
  server.SetActive(false);  // the listener is done with the intercept before it goes
}

TEST_F(ServerTest, ResetConnectionFiresOnDisconnectOnceAndIsDestroyed) {
  AddLoopbackBinding();
  server.SetActive(true);
  RawClient client(PortOf(0));
  client.Send("x");
  ASSERT_EQ(client.Receive(1), "x");
  EXPECT_EQ(ConnectionCount(server), 1);
  client.Reset();
  ASSERT_TRUE(Eventually([&] { return PeerCount(server) == 0 && ConnectionCount(server) == 0; }));
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(disconnects, 1);
}

// The default manager cannot list a thread again, so no thread may wait
// for the next connection: it would accept one that nobody serves. The
// decision falls before the thread leaves the peer list.
TEST_F(ServerTest, WithTheDefaultManagerNoThreadFollowsOn) {
  AddLoopbackBinding();
  server.SetActive(true);
  for (const std::string bytes : {"first", "second"}) {
    {
      RawClient client(PortOf(0));
      client.Send(bytes);
      ASSERT_EQ(client.Receive(bytes.size()), bytes) << "every connection is served";
    }
    ASSERT_TRUE(Eventually([&] { return PeerCount(server) == 0; }));
    EXPECT_EQ(server.FollowerCount(), 0u);
  }
}

TEST_F(ServerTest, WithoutAnExecuteHandlerTheConnectionIsClosedAfterBothSteps) {
  server.OnExecute = nullptr;
  AddLoopbackBinding();
  server.SetActive(true);
  RawClient client(PortOf(0));
  EXPECT_TRUE(client.ReadUntilClosed());
  ASSERT_TRUE(Eventually([&] { return PeerCount(server) == 0 && ConnectionCount(server) == 0; }));
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(disconnects, 1);
}

TEST_F(ServerTest, DestroyedThreadManagerIsForgottenAndTheNextActivationMakesItsOwn) {
  auto* manager = new TIdThreadMgrDefault(nullptr);
  server.SetThreadMgr(manager);
  delete manager;
  EXPECT_EQ(server.ThreadMgr(), nullptr);

  AddLoopbackBinding();
  server.SetActive(true);
  ASSERT_NE(server.ThreadMgr(), nullptr);
  RawClient client(PortOf(0));
  client.Send("own");
  EXPECT_EQ(client.Receive(3), "own");
}

// A manager given from outside and destroyed while the server is active:
// the next connection finds none. The listener ends and closes the port;
// the process goes on.
TEST_F(ServerTest, ThreadManagerDestroyedWhileActiveEndsTheListenerQuietly) {
  auto manager = std::make_unique<TIdThreadMgrDefault>(nullptr);
  server.SetThreadMgr(manager.get());
  AddLoopbackBinding();
  server.SetActive(true);
  const int port = PortOf(0);
  manager.reset();
  ASSERT_EQ(server.ThreadMgr(), nullptr);

  RawClient client(port);
  EXPECT_TRUE(client.ReadUntilClosed()) << "the connection was dropped";
  EXPECT_TRUE(Eventually([&] { return !server.Listening(); }));
  EXPECT_FALSE(RawClient(port, 1000).Connected())
      << "the port is closed once the listener has ended";
  EXPECT_TRUE(server.Active());
  EXPECT_EQ(ConnectionCount(server), 0);
}

// The last peer to end wakes the wait at once; a wait for peers that never
// end gives up at TerminateWaitTime.
TEST_F(ServerTest, EndAllPeersWaitsForTheLastPeerOrTheTime) {
  server.TerminateWaitTime =
      60 * 60 * 1000;  // a poll-based wait would be noticed by the hang guard
  AddLoopbackBinding();
  server.SetActive(true);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(PortOf(0)));
    clients.back()->Send("p");
    ASSERT_EQ(clients.back()->Receive(1), "p");
  }
  server.EndAllPeers();
  EXPECT_EQ(PeerCount(server), 0u);
  for (auto& client : clients) EXPECT_TRUE(client->ReadUntilClosed());
}

// A manager given from outside outlives the servers it serves (the
// mappings share one for the life of the program). A peer still running when
// its server is destroyed must leave that manager's list before it destroys
// itself; otherwise the list keeps a pointer to a thread that is gone.
struct ManagerKind {
  const char* name;
  std::function<std::unique_ptr<TIdThreadMgr>()> make;
  friend void PrintTo(const ManagerKind& kind, std::ostream* out) { *out << kind.name; }
};

class LatePeer : public ::testing::TestWithParam<ManagerKind> {};

// Lives as long as the connection that holds it as its Attachment.
struct ThreadEnd : ConnectionRecord {
  explicit ThreadEnd(test_support::Event& ended) : ended_(ended) {}
  ~ThreadEnd() override { ended_.Set(); }
  test_support::Event& ended_;
};

TEST_P(LatePeer, LeavesASharedManagersListBeforeItEnds) {
  const std::unique_ptr<TIdThreadMgr> manager = GetParam().make();
  test_support::Event blocked;
  test_support::Event release;
  test_support::Event ended;
  auto server = std::make_unique<TIdTCPServer>(nullptr);
  server->TerminateWaitTime = 0;  // no wait: the peer is left behind at once
  server->SetThreadMgr(manager.get());
  server->OnConnect = [&](ServedConnection& connection) {
    connection.Attachment = std::make_unique<ThreadEnd>(ended);
  };
  // A step that blocks without its server, as a connect to a host that never
  // answers does. The handler goes with the server, so what it needs
  // afterwards is taken out of it first.
  server->OnExecute = [&](ServedConnection& connection) {
    test_support::Event& reached = blocked;
    test_support::Event& go = release;
    connection.ReleaseServer();
    reached.Set();
    EXPECT_TRUE(go.Wait());
  };
  server->Bindings().AddBinding().SetIP("127.0.0.1");
  server->SetActive(true);
  RawClient client(server->Bindings().BindingAt(0).Port());
  ASSERT_TRUE(blocked.Wait());
  ASSERT_EQ(manager->LiveThreadCount(), 1u);

  server.reset();
  release.Set();
  ASSERT_TRUE(ended.Wait()) << "the late peer ends";
  EXPECT_EQ(manager->LiveThreadCount(), 0u) << "and is no longer listed";
}

const auto kManagerKinds = ::testing::Values(
    ManagerKind{"Default",
                [] { return std::unique_ptr<TIdThreadMgr>(new TIdThreadMgrDefault(nullptr)); }},
    ManagerKind{"Parking",
                [] { return std::unique_ptr<TIdThreadMgr>(new ParkingThreadMgr(nullptr)); }});

std::string KindName(const ::testing::TestParamInfo<ManagerKind>& kind) {
  return kind.param.name;
}

INSTANTIATE_TEST_SUITE_P(Managers, LatePeer, kManagerKinds, KindName);

// A listening socket shut down under the server makes every accept on it
// fail as one that is gone: the listener ends, and the server says so. With
// a parking manager a follower is woken first, fails the same way and
// leaves the port to the listener.
class ListeningSocketGone : public ::testing::TestWithParam<ManagerKind> {};

TEST_P(ListeningSocketGone, EndsTheListenerAndTheServerSaysSo) {
  const std::unique_ptr<TIdThreadMgr> manager = GetParam().make();
  TIdTCPServer server(nullptr);
  server.SetThreadMgr(manager.get());
  server.OnExecute = test_support::EchoChunk;
  server.Bindings().AddBinding().SetIP("127.0.0.1");
  EXPECT_FALSE(server.Listening()) << "not before it is active";
  server.SetActive(true);
  EXPECT_TRUE(server.Listening());
  const int port = server.Bindings().BindingAt(0).Port();
  {
    RawClient client(port);
    client.Send("x");
    ASSERT_EQ(client.Receive(1), "x");
  }
  if (manager->FollowOnTime() > 0ms) {
    ASSERT_TRUE(Eventually([&] { return server.FollowerCount() == 1; }));
  }

  ASSERT_EQ(::shutdown(server.Bindings().BindingAt(0).SocketHandle(), SHUT_RDWR), 0);
  EXPECT_TRUE(Eventually([&] { return !server.Listening(); }));
  EXPECT_TRUE(server.Active());
  EXPECT_FALSE(RawClient(port, 1000).Connected()) << "nothing serves the port";

  server.SetActive(false);
  EXPECT_FALSE(server.Listening());
  server.SetActive(true);
  EXPECT_TRUE(server.Listening());
  RawClient again(server.Bindings().BindingAt(0).Port());
  again.Send("y");
  EXPECT_EQ(again.Receive(1), "y") << "a new activation serves again";
  server.SetActive(false);
}

INSTANTIATE_TEST_SUITE_P(Managers, ListeningSocketGone, kManagerKinds, KindName);

// Accept failures that leave the connection queued: a security module that
// refuses it, say. The listener must pause between attempts, not spin.
class RefusingAcceptStack : public TIdStackBsd {
 public:
  static inline std::atomic<int> attempts{0};
  TIdSocket SockAccept(TIdSocket, std::string&, int&) override {
    ++attempts;
    sockops::SetLastError(ErrorNumberFromErrno(EPERM));
    return kSocketError;
  }
};

TEST(TcpServer, RefusedAcceptsDoNotSpinTheListener) {
  ASSERT_TRUE(testing::NoStackLeft());
  testing::ScopedStackKind<RefusingAcceptStack> stackKind;
  RefusingAcceptStack::attempts = 0;

  TIdTCPServer server(nullptr);
  server.Bindings().AddBinding().SetIP("127.0.0.1");
  server.SetActive(true);
  RawClient client(server.Bindings().BindingAt(0).Port());
  ASSERT_TRUE(Eventually([] { return RefusingAcceptStack::attempts > 0; }));
  std::this_thread::sleep_for(500ms);
  // Paused attempts come at most a few dozen times in that while; a
  // spinning listener makes tens of thousands.
  EXPECT_LT(RefusingAcceptStack::attempts, 200);
  server.SetActive(false);
}

// A subclass that uses members of its own in its steps must stop serving in
// its destructor; one that forgets is caught when the server's own
// destructor runs, before any peer can race it.
class ForgetfulServer : public TIdTCPServer {
 public:
  ForgetfulServer() : TIdTCPServer(nullptr) {}
};

TEST(TcpServerDeathTest, ASubclassThatDoesNotStopServingIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ForgetfulServer server;
        server.Bindings().AddBinding().SetIP("127.0.0.1");
        server.SetActive(true);
      },
      "destroyed while serving");
}

}  // namespace
}  // namespace kestro
