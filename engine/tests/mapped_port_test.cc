#include "engine/mapped_port.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peers.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::MakeEchoServer;
using testing::RawClient;
using testing::ScriptedServer;

std::string RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

using testing::Eventually;

std::unique_ptr<TIdMappedPortTCP> StartMapper(int remotePort) {
  auto mapper = std::make_unique<TIdMappedPortTCP>(nullptr);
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
  std::lock_guard lock(mapper.PeerThreads()->Lock());
  return mapper.PeerThreads()->Threads().size();
}

TEST(MappedPort, RelaysBothWaysByteExact) {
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

TEST(MappedPort, DataSentBeforeTheRemoteConnectionIsUpArrivesInOrder) {
  auto echo = MakeEchoServer();
  auto mapper = std::make_unique<TIdMappedPortTCP>(nullptr);
  mapper->MappedHost = "127.0.0.1";
  mapper->MappedPort = echo->Port();
  mapper->Bindings().AddBinding().SetIP("127.0.0.1");
  std::promise<void> sent;
  std::shared_future<void> mayConnect = sent.get_future().share();
  mapper->OnBeforeClientConnect = [mayConnect](Component&, TIdPeerThread&, TIdTCPClient&) {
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

TEST(MappedPort, RemoteClosingRightAfterSendingDeliversEverythingThenCloses) {
  const std::string payload = RandomBytes(500000, 3);
  ScriptedServer remote(
      [&payload](int fd) { ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL); });
  auto mapper = StartMapper(remote.Port());
  RawClient client(PortOf(*mapper));
  std::string received;
  EXPECT_TRUE(client.ReadUntilClosed(&received));
  EXPECT_TRUE(received == payload) << received.size() << " of " << payload.size();
}

TEST(MappedPort, LocalHalfCloseForwardsWhatCameThenClosesBothSides) {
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
  client.ShutdownSend();
  EXPECT_TRUE(client.ReadUntilClosed());
  auto remoteSaw = seen.get_future();
  ASSERT_EQ(remoteSaw.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(remoteSaw.get(), "half");
}

TEST(MappedPort, RefusedRemoteClosesTheAcceptedConnectionAndKeepsServing) {
  auto mapper = std::make_unique<TIdMappedPortTCP>(nullptr);
  mapper->MappedHost = "127.0.0.1";
  mapper->MappedPort = testing::UnusedPort();
  mapper->Bindings().AddBinding().SetIP("127.0.0.1");
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  mapper->OnConnect = [&](TIdPeerThread&) { ++connects; };
  mapper->OnDisconnect = [&](TIdPeerThread&) { ++disconnects; };
  mapper->SetActive(true);

  for (int round = 1; round <= 2; ++round) {
    RawClient client(PortOf(*mapper));
    ASSERT_TRUE(client.Connected()) << "round " << round;
    EXPECT_TRUE(client.ReadUntilClosed());
    EXPECT_TRUE(Eventually([&] { return disconnects.load() == round; }));
    EXPECT_EQ(connects.load(), round);
  }
}

TEST(MappedPort, ResetOnEitherSideClosesBoth) {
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

// A peer thread blocked in its outbound connect outlives the mapper: the
// remote's accept queue is full, so its connect waits for SYN retries. The
// mapper is destroyed meanwhile; when the connect finally completes, the
// late thread must end without touching anything of the mapper.
TEST(MappedPort, PeerThreadStuckConnectingOutlivesItsMapper) {
  const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&address), &length);
  const int remotePort = ntohs(address.sin_port);
  RawClient filler(remotePort);  // takes the one place in the accept queue
  ASSERT_TRUE(filler.Connected());

  auto mapper = StartMapper(remotePort);
  mapper->TerminateWaitTime = 250;
  RawClient client(PortOf(*mapper));
  ASSERT_TRUE(Eventually([&] { return PeerCount(*mapper) == 1; }));
  std::this_thread::sleep_for(100ms);  // into the connect; the test holds either way

  // The late peer holds the shared peer list until it is destroyed itself.
  const std::shared_ptr<TIdPeerThreadList> list = mapper->PeerThreads();
  mapper.reset();  // the peer is still connecting
  EXPECT_TRUE(client.ReadUntilClosed()) << "the local side is closed at once";

  // Let the stuck connect through, and wait for the late thread to end.
  std::vector<int> drained;
  EXPECT_TRUE(Eventually(
      [&] {
        pollfd waiting{full, POLLIN, 0};
        if (::poll(&waiting, 1, 0) == 1) drained.push_back(::accept(full, nullptr, nullptr));
        return list.use_count() == 1;
      },
      60s))
      << "the late peer thread never ended";
  std::lock_guard lock(list->Lock());
  EXPECT_TRUE(list->Threads().empty());
  for (int fd : drained) ::close(fd);
  ::close(full);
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
  const std::shared_ptr<TIdPeerThreadList> list = mapper->PeerThreads();
  RawClient client(PortOf(*mapper));
  const std::string chunk(1 << 20, 'f');
  for (int i = 0; i < 32; ++i) {  // far more than the socket buffers on the way hold
    if (::send(client.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) break;
  }
  std::this_thread::sleep_for(100ms);  // the relay fills the remote's buffers and blocks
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
