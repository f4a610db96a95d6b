// Connections that a relay loop serves: they hold no peer thread, a
// mapper's stop still ends them and waits for their ends, and an end step
// that blocks holds up no relay.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/mapped_port.h"
#include "tests/support/peers.h"
#include "tests/support/sync.h"

namespace kestro {
namespace {

using testing::Eventually;
using testing::MakeEchoServer;
using testing::RawClient;

std::unique_ptr<TIdMappedPortTCP> MakeMapper(int remotePort) {
  auto mapper = std::make_unique<TIdMappedPortTCP>(nullptr);
  mapper->MappedHost = "127.0.0.1";
  mapper->MappedPort = remotePort;
  mapper->Bindings().AddBinding().SetIP("127.0.0.1");
  return mapper;
}

int PortOf(TIdMappedPortTCP& mapper) {
  return mapper.Bindings().BindingAt(0).Port();
}

// Every open connection of `mapper` is served without a peer thread.
bool AllInLoops(TIdMappedPortTCP& mapper, std::size_t open) {
  MutexLock lock(mapper.PeerThreads()->Lock());
  const std::vector<ServedConnection*>& listed = mapper.PeerThreads()->Connections();
  if (listed.size() != open) return false;
  for (const ServedConnection* connection : listed) {
    if (connection->ServingThread() != nullptr) return false;
  }
  return true;
}

// Idle connections through `mapper`, each of which has exchanged a message.
std::vector<std::unique_ptr<RawClient>> IdleClients(TIdMappedPortTCP& mapper, int count) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<RawClient>(PortOf(mapper)));
    clients.back()->Send("hello");
    EXPECT_EQ(clients.back()->Receive(5), "hello");
  }
  return clients;
}

enum class Stop { kDeactivate, kDestroy };

class LoopStop : public ::testing::TestWithParam<Stop> {};

TEST_P(LoopStop, EndsTheConnectionsInLoopsAndWaitsForTheirEnds) {
  auto echo = MakeEchoServer();
  auto mapper = MakeMapper(echo->Port());
  auto ended = std::make_shared<std::atomic<int>>(0);
  mapper->OnDisconnect = [ended](ServedConnection&) { ++*ended; };
  mapper->SetActive(true);
  constexpr int kConnections = 20;
  auto clients = IdleClients(*mapper, kConnections);
  ASSERT_TRUE(Eventually([&] { return AllInLoops(*mapper, kConnections); }))
      << "the idle connections were not passed to the loops";
  if (GetParam() == Stop::kDeactivate) {
    mapper->SetActive(false);
    EXPECT_TRUE(AllInLoops(*mapper, 0)) << "connections outlived the stop";
  } else {
    mapper.reset();
  }
  EXPECT_EQ(ended->load(), kConnections) << "the stop returned before every end had run";
  for (auto& client : clients) EXPECT_TRUE(client->ReadUntilClosed());
}

INSTANTIATE_TEST_SUITE_P(Mapper, LoopStop, ::testing::Values(Stop::kDeactivate, Stop::kDestroy),
                         [](const ::testing::TestParamInfo<Stop>& stop) {
                           return stop.param == Stop::kDeactivate ? "Deactivated" : "Destroyed";
                         });

// One connection's disconnect handler blocks; the other connections, in the
// same loop, go on relaying, and new ones are served.
TEST(LoopEnd, AnEndStepThatBlocksHoldsUpNoRelay) {
  auto echo = MakeEchoServer();
  auto mapper = MakeMapper(echo->Port());
  auto entered = std::make_shared<test_support::Event>();
  auto release = std::make_shared<test_support::Event>();
  std::atomic<bool> blockNext{false};
  mapper->OnDisconnect = [&blockNext, entered, release](ServedConnection&) {
    if (!blockNext.exchange(false)) return;
    entered->Set();
    EXPECT_TRUE(release->Wait());
  };
  mapper->SetActive(true);
  auto clients = IdleClients(*mapper, 3);
  ASSERT_TRUE(Eventually([&] { return AllInLoops(*mapper, 3); }));
  blockNext = true;
  clients[0].reset();  // its end blocks in the handler
  ASSERT_TRUE(entered->Wait());
  clients[1]->Send("still");
  EXPECT_EQ(clients[1]->Receive(5), "still");
  RawClient fresh(PortOf(*mapper));
  fresh.Send("new");
  EXPECT_EQ(fresh.Receive(3), "new");
  release->Set();
}

// A mapper that relays onto itself (no check of a table stands in the way
// here): the client that comes back is the mapper's own outbound
// connection, and is refused instead of relayed again. One client costs one
// refused connection, not a storm, and the client sees its connection end.
TEST(LoopGuard, AMapperRelayingOntoItselfRefusesItsOwnConnection) {
  auto mapper = std::make_unique<TIdMappedPortTCP>(nullptr);
  const int port = testing::UnusedPort();
  mapper->MappedHost = "127.0.0.1";
  mapper->MappedPort = port;
  mapper->Bindings().AddBinding().SetIP("127.0.0.1");
  mapper->SetDefaultPort(port);
  mapper->Bindings().BindingAt(0).SetPort(port);
  auto loops = std::make_shared<std::atomic<int>>(0);
  auto accepts = std::make_shared<std::atomic<int>>(0);
  mapper->OnLoop = [loops](const std::string&, int) { ++*loops; };
  mapper->OnConnect = [accepts](ServedConnection&) { ++*accepts; };
  mapper->SetActive(true);
  {
    RawClient client(port);
    ASSERT_TRUE(client.Connected());
    client.Send("hello");
    EXPECT_TRUE(client.ReadUntilClosed()) << "the looping connection did not end";
  }
  ASSERT_TRUE(Eventually([&] { return AllInLoops(*mapper, 0); }));
  EXPECT_EQ(loops->load(), 1) << "the loop was not refused once";
  EXPECT_GE(accepts->load(), 1);
}

}  // namespace
}  // namespace kestro
