#include "engine/mapped_port.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/pass_through_intercept.h"
#include "net/stack/global_stack.h"
#include "net/stack/stack_bsd.h"
#include "tests/support/backed_up.h"
#include "tests/support/blocked_thread.h"
#include "tests/support/peers.h"
#include "tests/support/stack_kind.h"
#include "tests/support/test_host.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::MakeEchoServer;
using testing::RandomBytes;
using testing::RawClient;
using testing::ScriptedServer;
using testing::TestHost;

using testing::Eventually;

using testing::PassThroughIntercept;

// Set while a test runs on the intercepted path: StartMapper's mappers
// intercept.
TIdServerIntercept* passIntercept = nullptr;

std::unique_ptr<TIdMappedPortTCP> StartMapper(int remotePort) {
  auto mapper = std::make_unique<TIdMappedPortTCP>(nullptr);
  if (passIntercept != nullptr) mapper->SetIntercept(passIntercept);
  mapper->MappedHost = "127.0.0.1";
  mapper->MappedPort = remotePort;
  mapper->Bindings().AddBinding().SetIP("127.0.0.1");  // port 0: the system picks one
  mapper->SetActive(true);
  return mapper;
}

int PortOf(TIdMappedPortTCP& mapper) {
  return mapper.Bindings().BindingAt(0).Port();
}

std::size_t PeerCount(TIdMappedPortTCP& mapper) {
  MutexLock lock(mapper.PeerThreads()->Lock());
  return mapper.PeerThreads()->Connections().size();
}

// A stack that has no splice: the relay copies through its input buffer.
class CopyingStack : public TIdStackBsd {
 public:
  int SockSplice(int fdIn, int fdOut, int length) override {
    return TIdStack::SockSplice(fdIn, fdOut, length);  // refused
  }
};

// The relay's behaviour is the same whether it moves bytes inside the
// system (splice) or copies them, and whether the loop serves the
// connection or its own thread relays it to the end (a connection whose
// bytes an intercept must see); these tests run on all three paths. Tests that
// make their mapper themselves run the first two twice.
enum class Path { kZeroCopy, kCopying, kIntercepted };

class RelayPath : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::NoStackLeft());
    if (GetParam() == Path::kCopying) copying_.emplace();
    // Never destroyed: a connection of the test may end after it.
    static auto* const intercept = new PassThroughIntercept;
    if (GetParam() == Path::kIntercepted) passIntercept = intercept;
  }
  void TearDown() override { passIntercept = nullptr; }
  std::optional<testing::ScopedStackKind<CopyingStack>> copying_;
};

INSTANTIATE_TEST_SUITE_P(MappedPort, RelayPath,
                         ::testing::Values(Path::kZeroCopy, Path::kCopying, Path::kIntercepted),
                         [](const ::testing::TestParamInfo<Path>& path) {
                           switch (path.param) {
                             case Path::kZeroCopy:
                               return "ZeroCopy";
                             case Path::kCopying:
                               return "Copying";
                             case Path::kIntercepted:
                               break;
                           }
                           return "Intercepted";
                         });

TEST_P(RelayPath, RelaysBothWaysByteExact) {
  auto echo = MakeEchoServer();
  auto mapper = StartMapper(echo->Port());
  RawClient client(PortOf(*mapper));
  ASSERT_TRUE(client.Connected());
  const std::string payload = RandomBytes(3 << 20, 1);
  auto reader = std::async(std::launch::async, [&] { return client.Receive(payload.size()); });
  std::mt19937 random(2);
  for (std::size_t at = 0; at < payload.size();) {
    const std::size_t size = std::min<std::size_t>(1 + random() % 70000, payload.size() - at);
    client.Send(payload.substr(at, size));
    at += size;
  }
  EXPECT_TRUE(reader.get() == payload);
}

TEST_P(RelayPath, DataSentBeforeTheRemoteConnectionIsUpArrivesInOrder) {
  auto echo = MakeEchoServer();
  auto mapper = std::make_unique<TIdMappedPortTCP>(nullptr);
  mapper->MappedHost = "127.0.0.1";
  mapper->MappedPort = echo->Port();
  mapper->Bindings().AddBinding().SetIP("127.0.0.1");
  std::promise<void> sent;
  std::shared_future<void> mayConnect = sent.get_future().share();
  mapper->OnBeforeClientConnect = [mayConnect](Component&, ServedConnection&, TIdTCPClient&) {
    mayConnect.wait();
  };
  mapper->SetActive(true);

  RawClient client(PortOf(*mapper));
  client.Send("one ");
  client.Send("two ");
  client.Send("three");
  sent.set_value();
  EXPECT_EQ(client.Receive(13), "one two three");
}

// Records the order of the relay's writes. Its connect returns only once
// the remote's greeting has arrived, so that the relay's first turn finds
// both sides readable.
class WriteOrderStack : public TIdStackBsd {
 public:
  static inline std::mutex mutex;
  static inline std::vector<std::string> writes;  // "remote" or "local"
  static inline TIdSocket outbound = kInvalidSocket;

  int SockConnectWatching(TIdSocket socket, int family, const std::string& ip, int port,
                          TIdSocket watch, int timeoutMs) override {
    const int result = TIdStackBsd::SockConnectWatching(socket, family, ip, port, watch, timeoutMs);
    // Both the remote's greeting and the local client's bytes are in.
    pollfd both[2] = {{socket, POLLIN, 0}, {watch, POLLIN, 0}};
    for (pollfd& side : both) ::poll(&side, 1, 20000);
    std::lock_guard lock(mutex);
    outbound = socket;
    return result;
  }
  int SockSend(TIdSocket socket, const void* buffer, int length, int flags) override {
    Record(socket);
    return TIdStackBsd::SockSend(socket, buffer, length, flags);
  }
  int SockSplice(int fdIn, int fdOut, int length) override {
    struct stat from {};
    if (::fstat(fdIn, &from) == 0 && S_ISFIFO(from.st_mode)) Record(fdOut);  // pipe to socket
    return TIdStackBsd::SockSplice(fdIn, fdOut, length);
  }
  static void Record(TIdSocket socket) {
    std::lock_guard lock(mutex);
    writes.push_back(socket == outbound ? "remote" : "local");
  }
};

TEST(MappedPort, WhenBothSidesHaveDataTheLocalSideIsWrittenToTheRemoteFirst) {
  ASSERT_TRUE(testing::NoStackLeft());
  testing::ScopedStackKind<WriteOrderStack> stackKind;
  WriteOrderStack::writes.clear();

  ScriptedServer remote([](int fd) {
    ::send(fd, "R", 1, MSG_NOSIGNAL);
    char byte = 0;
    ::recv(fd, &byte, 1, 0);
  });
  auto mapper = StartMapper(remote.Port());
  RawClient client(PortOf(*mapper));
  client.Send("L");  // before the connect returns
  EXPECT_EQ(client.Receive(1), "R");
  mapper.reset();
  std::lock_guard lock(WriteOrderStack::mutex);
  ASSERT_GE(WriteOrderStack::writes.size(), 2u);
  EXPECT_EQ(WriteOrderStack::writes[0], "remote");
  EXPECT_EQ(WriteOrderStack::writes[1], "local");
}

TEST_P(RelayPath, RemoteClosingRightAfterSendingDeliversEverythingThenCloses) {
  const std::string payload = RandomBytes(500000, 3);
  ScriptedServer remote(
      [&payload](int fd) { ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL); });
  auto mapper = StartMapper(remote.Port());
  RawClient client(PortOf(*mapper));
  std::string received;
  EXPECT_TRUE(client.ReadUntilClosed(&received));
  EXPECT_TRUE(received == payload) << received.size() << " of " << payload.size();
}

TEST_P(RelayPath, LocalHalfCloseForwardsWhatCameThenClosesBothSides) {
  std::promise<std::string> seen;
  ScriptedServer remote([&seen](int fd) {
    std::string bytes;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) bytes.append(chunk, n);
    seen.set_value(bytes);
  });
  auto mapper = StartMapper(remote.Port());
  RawClient client(PortOf(*mapper));
  client.Send("half");
  // A client that half-closes while the remote connection is still being
  // made is given up; this case is the relay's.
  ASSERT_TRUE(Eventually([&] { return remote.Accepted() == 1; }));
  client.ShutdownSend();
  EXPECT_TRUE(client.ReadUntilClosed());
  auto remoteSaw = seen.get_future();
  ASSERT_EQ(remoteSaw.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(remoteSaw.get(), "half");
}

// Sends `prefix` and `abc`, an urgent `!`, then `def`, each apart, so that
// the urgent byte also arrives alone. A long prefix puts the relay into its
// zero-copy mode before the urgent byte.
void SendWithUrgentByte(int fd, const std::string& prefix) {
  for (std::size_t at = 0; at < prefix.size();) {
    const ssize_t sent = ::send(fd, prefix.data() + at, prefix.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) return;
    at += static_cast<std::size_t>(sent);
  }
  ::send(fd, "abc", 3, MSG_NOSIGNAL);
  std::this_thread::sleep_for(50ms);
  ::send(fd, "!", 1, MSG_OOB | MSG_NOSIGNAL);
  std::this_thread::sleep_for(50ms);
  ::send(fd, "def", 3, MSG_NOSIGNAL);
}

std::string ReceiveExactly(int fd, std::size_t count) {
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string bytes(count, '\0');
  const ssize_t n = ::recv(fd, bytes.data(), count, MSG_WAITALL);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

// An urgent byte is passed on in its place in the stream (its urgency
// cannot be), and neither the bytes after it nor the connection are lost.
TEST_P(RelayPath, UrgentByteIsRelayedInPlaceAndTheConnectionStaysOpen) {
  for (const std::size_t prefixSize : {std::size_t{0}, std::size_t{1} << 20})
    for (bool fromLocal : {true, false}) {
      SCOPED_TRACE((fromLocal ? "local to remote, prefix " : "remote to local, prefix ") +
                   std::to_string(prefixSize));
      const std::string prefix = RandomBytes(prefixSize, 6);
      const std::string expected = prefix + "abc!def";
      std::promise<std::string> remoteSaw;
      ScriptedServer remote([&](int fd) {
        if (fromLocal) {
          const std::string stream = ReceiveExactly(fd, expected.size());
          ::send(fd, "ok", 2, MSG_NOSIGNAL);
          remoteSaw.set_value(stream);
        } else {
          SendWithUrgentByte(fd, prefix);
          remoteSaw.set_value(ReceiveExactly(fd, 2));
        }
        char byte;
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
      });
      auto mapper = StartMapper(remote.Port());
      RawClient client(PortOf(*mapper));
      ASSERT_TRUE(client.Connected());
      auto saw = remoteSaw.get_future();
      if (fromLocal) {
        SendWithUrgentByte(client.Fd(), prefix);
        ASSERT_EQ(saw.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(saw.get() == expected);
        EXPECT_EQ(client.Receive(2), "ok") << "the connection was closed";
      } else {
        EXPECT_TRUE(client.Receive(expected.size()) == expected);
        client.Send("ok");
        ASSERT_EQ(saw.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(saw.get(), "ok") << "the connection was closed";
      }
    }
}

// Both sides send far more than the sockets on the way hold while neither
// reads yet: the relay stops reading each sender while its receiver is full,
// and resumes once it reads, without losing or reordering a byte.
TEST_P(RelayPath, BackpressureBothWaysLosesNothing) {
  const std::string up = RandomBytes(16 << 20, 4);
  const std::string down = RandomBytes(16 << 20, 5);
  std::promise<void> startReading;
  std::shared_future<void> mayRead = startReading.get_future().share();
  std::promise<std::string> remoteGot;
  std::promise<int> remoteSocket;
  ScriptedServer remote([&](int fd) {
    remoteSocket.set_value(fd);
    std::thread sender([&] { ::send(fd, down.data(), down.size(), MSG_NOSIGNAL); });
    mayRead.wait();
    remoteGot.set_value(ReceiveExactly(fd, up.size()));
    sender.join();
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
  });
  auto mapper = StartMapper(remote.Port());
  RawClient client(PortOf(*mapper));
  ASSERT_TRUE(client.Connected());
  std::thread sender([&] { ::send(client.Fd(), up.data(), up.size(), MSG_NOSIGNAL); });
  auto remoteFd = remoteSocket.get_future();
  ASSERT_EQ(remoteFd.wait_for(30s), std::future_status::ready);
  // Both senders still hold bytes with nothing moving: the relay has
  // stopped reading either way.
  EXPECT_TRUE(testing::WaitUntilBackedUp({client.Fd(), remoteFd.get()}))
      << "the relay never stopped reading";
  startReading.set_value();
  const std::string clientGot = client.Receive(down.size());
  sender.join();
  auto got = remoteGot.get_future();
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(got.get() == up) << "local to remote";
  EXPECT_TRUE(clientGot == down) << "remote to local: " << clientGot.size() << " bytes";
}

// Small messages, each answered before the next goes: every one is passed
// on at once, none waits for more bytes to come.
TEST_P(RelayPath, SmallRequestsAndRepliesGoThroughOneByOne) {
  auto echo = MakeEchoServer();
  auto mapper = StartMapper(echo->Port());
  RawClient client(PortOf(*mapper));
  ASSERT_TRUE(client.Connected());
  for (int i = 0; i < 2000; ++i) {
    const std::string request = RandomBytes(1 + i % 64, static_cast<unsigned>(i));
    client.Send(request);
    ASSERT_EQ(client.Receive(request.size()), request) << "request " << i;
  }
}

// A client that resets while its upload still waits for a slow remote:
// what it sent before goes on as far as the remote takes it, and then the
// remote sees the end, instead of the relay waiting for good on a socket
// that reports nothing new.
TEST_P(RelayPath, ResetWhileBytesWaitForTheRemoteStillEndsTheRelay) {
  std::promise<void> mayRead;
  std::shared_future<void> reading = mayRead.get_future().share();
  std::promise<void> remoteEnded;
  ScriptedServer remote([&](int fd) {
    reading.wait();
    char chunk[65536];
    while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
    }
    remoteEnded.set_value();
  });
  auto mapper = StartMapper(remote.Port());
  RawClient client(PortOf(*mapper));
  ASSERT_TRUE(client.Connected());
  const std::string chunk(1 << 20, 'u');
  // The upload backs up: the relay holds bytes for the remote and reads no
  // more from the client, whose own socket keeps the rest.
  EXPECT_TRUE(Eventually([&] {
    while (::send(client.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
    }
    return testing::BackedUpAtRest({client.Fd()});
  })) << "the upload never backed up";
  client.Reset();
  mayRead.set_value();
  auto ended = remoteEnded.get_future();
  EXPECT_EQ(ended.wait_for(30s), std::future_status::ready) << "the remote never saw the end";
}

// The accepted socket has urgent bytes inline and keepalive from the start,
// inherited from its listening socket.
TEST(MappedPort, AcceptedSocketsCarryUrgentInlineAndKeepalive) {
  auto echo = MakeEchoServer();
  auto mapper = std::make_unique<TIdMappedPortTCP>(nullptr);
  mapper->MappedHost = "127.0.0.1";
  mapper->MappedPort = echo->Port();
  mapper->KeepAliveIdle = 30;
  mapper->Bindings().AddBinding().SetIP("127.0.0.1");
  std::promise<std::vector<int>> seen;
  mapper->OnConnect = [&seen](ServedConnection& connection) {
    const SocketLease socket = connection.Connection().Binding().Lease();
    std::vector<int> values;
    for (const auto& [level, option] : {std::pair{SOL_SOCKET, SO_OOBINLINE},
                                        {SOL_SOCKET, SO_KEEPALIVE},
                                        {IPPROTO_TCP, TCP_KEEPIDLE},
                                        {IPPROTO_TCP, TCP_KEEPINTVL},
                                        {IPPROTO_TCP, TCP_KEEPCNT}}) {
      int value = -1;
      socklen_t length = sizeof value;
      ::getsockopt(socket ? socket->Fd() : -1, level, option, &value, &length);
      values.push_back(value);
    }
    seen.set_value(values);
  };
  mapper->SetActive(true);
  RawClient client(PortOf(*mapper));
  auto values = seen.get_future();
  ASSERT_EQ(values.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(values.get(), (std::vector<int>{1, 1, 30, 5, 6}));
}

TEST(MappedPort, RefusedRemoteClosesTheAcceptedConnectionAndKeepsServing) {
  auto mapper = std::make_unique<TIdMappedPortTCP>(nullptr);
  mapper->MappedHost = "127.0.0.1";
  mapper->MappedPort = testing::UnusedPort();
  mapper->Bindings().AddBinding().SetIP("127.0.0.1");
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  mapper->OnConnect = [&](ServedConnection&) { ++connects; };
  mapper->OnDisconnect = [&](ServedConnection&) { ++disconnects; };
  mapper->SetActive(true);

  for (int round = 1; round <= 2; ++round) {
    RawClient client(PortOf(*mapper));
    ASSERT_TRUE(client.Connected()) << "round " << round;
    EXPECT_TRUE(client.ReadUntilClosed());
    EXPECT_TRUE(Eventually([&] { return disconnects.load() == round; }));
    EXPECT_EQ(connects.load(), round);
  }
}

TEST_P(RelayPath, ResetOnEitherSideClosesBoth) {
  for (bool remoteResets : {false, true}) {
    SCOPED_TRACE(remoteResets ? "remote resets" : "local resets");
    std::promise<void> remoteEnded;
    ScriptedServer remote([&](int fd) {
      char byte;
      if (remoteResets) {
        ::recv(fd, &byte, 1, 0);
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      } else {
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
      }
      remoteEnded.set_value();
    });
    auto mapper = StartMapper(remote.Port());
    RawClient client(PortOf(*mapper));
    client.Send("x");
    if (remoteResets) {
      EXPECT_TRUE(client.ReadUntilClosed());
    } else {
      ASSERT_TRUE(Eventually([&] { return remote.Accepted() == 1; }));
      client.Reset();
    }
    EXPECT_EQ(remoteEnded.get_future().wait_for(20s), std::future_status::ready);
  }
}

TEST(MappedPort, EachConnectionGetsItsOwnRelay) {
  auto echo = MakeEchoServer();
  auto mapper = StartMapper(echo->Port());
  constexpr int kClients = 64;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(PortOf(*mapper)));
  }
  for (int i = 0; i < kClients; ++i) clients[i]->Send("client " + std::to_string(i) + ";");
  for (int i = 0; i < kClients; ++i) {
    const std::string expected = "client " + std::to_string(i) + ";";
    EXPECT_EQ(clients[i]->Receive(expected.size()), expected);
  }
  EXPECT_EQ(echo->Accepted(), kClients);
}

TEST(MappedPort, DestroyingAnActiveMapperEndsEveryConnection) {
  auto echo = MakeEchoServer();
  auto mapper = StartMapper(echo->Port());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<RawClient>(PortOf(*mapper)));
    clients.back()->Send("ping");
    ASSERT_EQ(clients.back()->Receive(4), "ping");
  }
  const int port = PortOf(*mapper);
  mapper.reset();
  for (auto& client : clients) EXPECT_TRUE(client->ReadUntilClosed());
  RawClient late(port);
  EXPECT_FALSE(late.Connected()) << "nothing listens any more";
}

// A connect that ending the peers cannot interrupt (a platform where
// closing a connecting socket does not abort the connect): it waits at a
// gate the test opens.
class GatedConnectStack : public TIdStackBsd {
 public:
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool open = false;
  static inline int waiting = 0;

  int SockConnectWatching(TIdSocket socket, int family, const std::string& ip, int port,
                          TIdSocket /*watch*/, int /*timeoutMs*/) override {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [] { return open; });
    return SockConnect(socket, family, ip, port);
  }
};

// A peer thread whose connect cannot be interrupted outlives the mapper:
// the mapper is destroyed meanwhile, and when the connect finally returns
// the late thread must end without touching anything of the mapper.
TEST(MappedPort, PeerThreadStuckConnectingOutlivesItsMapper) {
  ASSERT_TRUE(testing::NoStackLeft());
  testing::ScopedStackKind<GatedConnectStack> stackKind;
  GatedConnectStack::open = false;
  GatedConnectStack::waiting = 0;

  auto echo = MakeEchoServer();
  auto mapper = StartMapper(echo->Port());
  mapper->TerminateWaitTime = 250;
  RawClient client(PortOf(*mapper));
  {
    std::unique_lock lock(GatedConnectStack::mutex);
    ASSERT_TRUE(GatedConnectStack::changed.wait_for(
        lock, 30s, [] { return GatedConnectStack::waiting == 1; }));
  }

  // The late peer holds the shared peer list until it is destroyed itself.
  const std::shared_ptr<PeerList> list = mapper->PeerThreads();
  mapper.reset();  // the peer is still connecting
  EXPECT_TRUE(client.ReadUntilClosed()) << "the local side is closed at once";
  {
    MutexLock lock(list->Lock());
    EXPECT_EQ(list->Connections().size(), 1u) << "the peer is late";
    EXPECT_EQ(list->Server(), nullptr);
  }

  {
    std::lock_guard lock(GatedConnectStack::mutex);
    GatedConnectStack::open = true;
  }
  GatedConnectStack::changed.notify_all();
  EXPECT_TRUE(Eventually([&] { return list.use_count() == 1; }, 60s))
      << "the late peer thread never ended";
  MutexLock lock(list->Lock());
  EXPECT_TRUE(list->Connections().empty());
}

// Connections to a host that never answers: each peer thread waits in its
// connect until the system gives up, about two minutes.
class UnansweredRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    host_ = TestHost::Create(&whyNot);
    if (!host_) GTEST_SKIP() << whyNot;
    ASSERT_TRUE(host_->Silence());
    mapper_ = std::make_unique<TIdMappedPortTCP>(nullptr);
    mapper_->MappedHost = host_->Address();
    mapper_->MappedPort = 9;
    mapper_->Bindings().AddBinding().SetIP("127.0.0.1");
    mapper_->SetActive(true);
  }
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<TIdMappedPortTCP> mapper_;
};

// Ending the peers must abort connects in progress: the mapper's end does
// not wait out TerminateWaitTime, and no thread stays behind in a connect.
TEST_F(UnansweredRemote, EndingTheMapperAbortsConnectsInProgress) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(std::make_unique<RawClient>(PortOf(*mapper_)));
  ASSERT_TRUE(Eventually([&] { return PeerCount(*mapper_) == 5; }));
  // Every peer waits in its connect (a wait on the outbound socket and the
  // client's, without a time limit), so the end has connects to abort.
  EXPECT_TRUE(Eventually([] {
    return testing::ThreadsBlockedIn(testing::kWaitCalls, {{1, 2}, {2, 0xffffffff}}) == 5;
  })) << "the peers never waited in their connects";
  const std::shared_ptr<PeerList> list = mapper_->PeerThreads();
  mapper_.reset();
  {
    MutexLock lock(list->Lock());
    EXPECT_TRUE(list->Connections().empty()) << "peers were still connecting when the wait gave up";
  }
  for (auto& client : clients) EXPECT_TRUE(client->ReadUntilClosed());
  EXPECT_TRUE(Eventually([&] { return list.use_count() == 1; }));
}

// A local client that leaves while its remote does not answer frees its
// thread at once, instead of when the system gives the connect up.
TEST_F(UnansweredRemote, ClientLeavingDuringTheConnectEndsIt) {
  {
    RawClient client(PortOf(*mapper_));
    ASSERT_TRUE(Eventually([&] { return PeerCount(*mapper_) == 1; }));
  }
  EXPECT_TRUE(Eventually([&] { return PeerCount(*mapper_) == 0; }))
      << "the peer kept waiting for the remote after its client left";

  // One that has sent something is still there: its connect goes on.
  RawClient talking(PortOf(*mapper_));
  talking.Send("early");
  ASSERT_TRUE(Eventually([&] { return PeerCount(*mapper_) == 1; }));
  // Once every thread has done what the early bytes woke it for, the peer
  // still waits for its remote.
  ASSERT_TRUE(testing::WaitUntilOthersRest());
  EXPECT_EQ(PeerCount(*mapper_), 1u);
}

// A client that sends its request at once and then leaves, as a browser
// that gives up does, is noticed too: by its FIN or by its reset.
TEST_F(UnansweredRemote, ClientLeavingAfterSendingEndsTheConnect) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    auto client = std::make_unique<RawClient>(PortOf(*mapper_));
    client->Send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(Eventually([&] { return PeerCount(*mapper_) == 1; }));
    if (reset) client->Reset();
    client.reset();
    EXPECT_TRUE(Eventually([&] { return PeerCount(*mapper_) == 0; }))
        << "the peer kept waiting for the remote after its client left";
  }
}

// Running out of descriptors makes accepts fail for a while. The listener
// must ride that out and serve the waiting connection once descriptors are
// free again, instead of ending and leaving the port dead.
TEST(MappedPort, ListenerSurvivesRunningOutOfDescriptors) {
#ifdef KESTRO_SANITIZED
  GTEST_SKIP() << "the sanitizers' own checks need descriptors while none is left";
#endif
  auto echo = MakeEchoServer();
  auto mapper = StartMapper(echo->Port());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(PortOf(*mapper)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // No descriptor is left for the listener's accept from here on: the limit
  // bounds descriptor numbers, and the lowest free number is the next one.
  const int lowestFree = ::dup(fd);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  std::this_thread::sleep_for(300ms);  // accepts fail meanwhile; the test holds either way
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);

  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ASSERT_EQ(::send(fd, "still served", 12, MSG_NOSIGNAL), 12);
  char reply[12];
  EXPECT_EQ(::recv(fd, reply, sizeof reply, MSG_WAITALL), 12);
  ::close(fd);
  RawClient next(PortOf(*mapper));
  next.Send("and the next");
  EXPECT_EQ(next.Receive(12), "and the next");
}

// A relay blocked writing to a remote side that does not read must end when
// the mapper goes, not linger for as long as the remote keeps quiet.
TEST(MappedPort, RelayBlockedOnASilentRemoteEndsWithTheMapper) {
  std::promise<void> remoteClosed;
  std::atomic<bool> reading{false};
  ScriptedServer remote([&](int fd) {
    while (!reading) std::this_thread::sleep_for(1ms);  // reads nothing until told
    char chunk[65536];
    while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
    }
    remoteClosed.set_value();
  });
  auto mapper = StartMapper(remote.Port());
  mapper->TerminateWaitTime = 250;
  const std::shared_ptr<PeerList> list = mapper->PeerThreads();
  RawClient client(PortOf(*mapper));
  const std::string chunk(1 << 20, 'f');
  // The relay fills the remote's buffers and waits to write more: it takes
  // nothing more from the client, whose buffer fills and whose unsent bytes
  // then stay put.
  const auto unsent = [&] {
    int bytes = 0;
    ::ioctl(client.Fd(), SIOCOUTQ, &bytes);
    return bytes;
  };
  EXPECT_TRUE(Eventually([&] {
    if (::send(client.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
      return false;  // room on the way yet
    }
    const int before = unsent();
    std::this_thread::sleep_for(100ms);
    return before > 0 && unsent() == before;
  })) << "the relay never stopped reading";
  mapper.reset();
  EXPECT_TRUE(Eventually([&] { return list.use_count() == 1; }))
      << "the relay stayed blocked on the silent remote";
  reading = true;
  auto closed = remoteClosed.get_future();
  EXPECT_EQ(closed.wait_for(20s), std::future_status::ready) << "the remote side stayed open";
}

TEST(MappedPort, DeactivatedMapperCanBeActivatedAgain) {
  auto echo = MakeEchoServer();
  auto mapper = StartMapper(echo->Port());
  const int port = PortOf(*mapper);
  mapper->SetActive(false);
  EXPECT_FALSE(mapper->Active());
  mapper->SetActive(true);
  EXPECT_EQ(PortOf(*mapper), port);
  RawClient client(port);
  client.Send("again");
  EXPECT_EQ(client.Receive(5), "again");
}

}  // namespace
}  // namespace kestro
