#include "engine/mapping_controller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

#include <string>
#include <vector>

#include "engine/mapped_port.h"
#include "engine/tests/recording_messages.h"
#include "net/stack/global_stack.h"
#include "tests/support/peers.h"

namespace kestro {
namespace {

using testing::RawClient;
using testing::RecordingMessages;

MappingEntry Row(std::string localPort, std::vector<std::string> fields) {
  return MappingEntry{std::move(localPort), std::move(fields)};
}

std::vector<TIdMappedPortTCP*> Mappers(Component& owner) {
  std::vector<TIdMappedPortTCP*> mappers;
  for (Component* component : owner.Components()) {
    if (component->Tag() == MapperTag)
      mappers.push_back(dynamic_cast<TIdMappedPortTCP*>(component));
  }
  return mappers;
}

class ControllerTest : public ::testing::Test {
 protected:
  ~ControllerTest() override { TearDownMappings(owner); }
  Component owner{nullptr};
  RecordingMessages messages;
  MappingTable table;
};

TEST_F(ControllerTest, EmptyTableStartsNothing) {
  const RestartResult result = RestartMappings(table, owner, messages);
  EXPECT_EQ(result.active, 0);
  EXPECT_EQ(result.failed, 0);
  EXPECT_TRUE(owner.Components().empty());
  EXPECT_EQ(GlobalStack(), nullptr) << "no network component, no stack";
}

TEST_F(ControllerTest, BadRowsAreReportedOneByOneAndTheOthersStart) {
  auto echo = testing::MakeEchoServer();
  const std::string remote = std::to_string(echo->Port());
  const int goodPort = testing::UnusedPort();
  table.Rows = {
      Row("abc", {"", remote, "127.0.0.1"}),
      Row("1", {"", "", "127.0.0.1"}),
      Row("2", {"", remote}),
      Row("3", {""}),
      Row("70000", {"", remote, "127.0.0.1"}),
      Row("4", {"", "-1", "127.0.0.1"}),
      Row(std::to_string(goodPort), {"", remote, "127.0.0.1"}),
  };
  const RestartResult result = RestartMappings(table, owner, messages);
  EXPECT_EQ(messages.shown, (std::vector<std::string>{
                                "'abc' is not a valid integer value",
                                "'' is not a valid integer value",
                                "List index out of bounds (2)",
                                "List index out of bounds (1)",
                                "'70000' is not a valid port number",
                                "'-1' is not a valid port number",
                            }));
  EXPECT_EQ(result.active, 1);
  EXPECT_EQ(result.failed, 6);
  const auto mappers = Mappers(owner);
  ASSERT_EQ(mappers.size(), 7u) << "failed rows keep an inactive, tagged mapper";
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(mappers[i]->Active());
  EXPECT_TRUE(mappers[6]->Active());

  RawClient client(goodPort);
  client.Send("through");
  EXPECT_EQ(client.Receive(7), "through");
}

TEST_F(ControllerTest, LocalHostIsTheListeningAddress) {
  const int port = testing::UnusedPort();
  table.Rows = {Row(std::to_string(port), {"127.0.0.1", "9", "127.0.0.1"}),
                // No address of this machine: the bind fails and sends nothing.
                Row(std::to_string(testing::UnusedPort()), {"192.0.2.1", "9", "127.0.0.1"}),
                // Refused by the resolver itself: no query leaves this machine.
                Row(std::to_string(testing::UnusedPort()), {"no..such.host", "9", "127.0.0.1"})};
  const RestartResult result = RestartMappings(table, owner, messages);
  EXPECT_EQ(result.active, 1);
  ASSERT_EQ(messages.shown.size(), 2u);
  EXPECT_EQ(messages.shown[0], "Socket Error # 10049\r\nCannot assign requested address.");
  EXPECT_EQ(messages.shown[1].rfind("Socket Error # ", 0), 0u);
  const auto mappers = Mappers(owner);
  ASSERT_EQ(mappers[0]->Bindings().Count(), 1);
  EXPECT_EQ(mappers[0]->Bindings().BindingAt(0).IP(), "127.0.0.1");
}

TEST_F(ControllerTest, TwoRowsOnOnePortFailTheSecond) {
  const std::string port = std::to_string(testing::UnusedPort());
  table.Rows = {Row(port, {"", "9", "127.0.0.1"}), Row(port, {"", "9", "127.0.0.1"})};
  RestartMappings(table, owner, messages);
  EXPECT_EQ(
      messages.shown,
      (std::vector<std::string>{"Could not bind socket. Address and port are already in use."}));
}

TEST_F(ControllerTest, RangeMakesOneMapperPerPortAndFailsSilently) {
  const int base = testing::FreePortRange(3);
  table.Rows = {Row(std::to_string(base), {"", "9", "127.0.0.1"})};
  // A documentation address: a range onto this machine would loop.
  table.Range = {true, std::to_string(base), std::to_string(base + 2), "192.0.2.1"};
  const RestartResult result = RestartMappings(table, owner, messages);
  EXPECT_TRUE(messages.shown.empty()) << "the range port taken by the row fails silently";
  const auto mappers = Mappers(owner);
  ASSERT_EQ(mappers.size(), 4u);
  EXPECT_EQ(result.failed, 1);
  EXPECT_FALSE(mappers[1]->Active());
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(mappers[i]->DefaultPort(), base + i - 1);
    EXPECT_EQ(mappers[i]->MappedPort, base + i - 1);
    EXPECT_EQ(mappers[i]->MappedHost, "192.0.2.1");
  }
}

TEST_F(ControllerTest, RangeBoundsFromAFile) {
  struct Case {
    const char* first;
    const char* last;
    std::size_t mappers;
  };
  const Case cases[] = {
      {"0", "0", 1},          // one mapper on a port the system picks
      {"-5", "3", 0},         // a negative first port with a last that is not
      {"10", "-1", 0},        // a negative last port makes none
      {"-5", "-1", 0},        //
      {"20", "10", 0},        // first above last
      {"abc", "", 1},         // both unreadable: 0 to 0
      {"65535", "70000", 1},  // ports above 65535 are skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " to " + c.last);
    table.Range = {true, c.first, c.last, "192.0.2.1"};
    RestartMappings(table, owner, messages);
    EXPECT_EQ(Mappers(owner).size(), c.mappers);
    EXPECT_TRUE(messages.shown.empty());
  }
  table.Range.Enabled = false;
  table.Range.FirstPort = "0";
  table.Range.LastPort = "0";
  RestartMappings(table, owner, messages);
  EXPECT_TRUE(Mappers(owner).empty());
}

// A row whose remote side is one of the table's own listeners would relay
// each connection back into the program without end: it fails with a
// message naming it, before anything is bound for it, and the others
// start. Only the same port on an address the listener holds counts.
TEST_F(ControllerTest, RowsThatRelayOntoTheProgramsOwnListenersFail) {
  auto echo = testing::MakeEchoServer();
  const int base = testing::FreePortRange(8);
  const auto port = [&](int i) { return std::to_string(base + i); };
  const std::string echoPort = std::to_string(echo->Port());
  table.Rows = {
      Row(port(0), {"", port(0), "127.0.0.1"}),  // onto itself
      Row(port(1), {"", port(2), "127.0.0.1"}),  // two rows onto each other
      Row(port(2), {"", port(1), "localhost"}),  //
      Row(port(3), {"127.0.0.2", echoPort, "127.0.0.1"}),
      Row(port(4), {"", port(3), "127.0.0.3"}),   // port 3 listens on 127.0.0.2 only
      Row(port(5), {"", port(3), "127.0.0.2"}),   // onto port 3's address
      Row(port(6), {"", port(0), "0.0.0.0"}),     // the unspecified address is this machine
      Row(port(7), {"", echoPort, "127.0.0.1"}),  // an ordinary remote
  };
  if (testing::HasIPv6Loopback()) table.Rows.push_back(Row("0", {"", port(0), "::1"}));
  const RestartResult result = RestartMappings(table, owner, messages);
  const std::string loops =
      " not started: its remote side is a port this program listens on, so every connection "
      "would come back to it";
  std::vector<std::string> expected = {
      "Mapping " + port(0) + " -> 127.0.0.1:" + port(0) + loops,
      "Mapping " + port(1) + " -> 127.0.0.1:" + port(2) + loops,
      "Mapping " + port(2) + " -> localhost:" + port(1) + loops,
      "Mapping " + port(5) + " -> 127.0.0.2:" + port(3) + loops,
      "Mapping " + port(6) + " -> 0.0.0.0:" + port(0) + loops,
  };
  if (testing::HasIPv6Loopback()) expected.push_back("Mapping 0 -> [::1]:" + port(0) + loops);
  EXPECT_EQ(messages.shown, expected);
  EXPECT_EQ(result.active, 3);
  EXPECT_EQ(result.failed, static_cast<int>(expected.size()));
  for (const int i : {0, 1, 2}) {
    RawClient client(base + i);
    EXPECT_FALSE(client.Connected()) << "nothing listens on " << base + i;
  }
  RawClient client(base + 7);
  client.Send("ok");
  EXPECT_EQ(client.Receive(2), "ok");
}

// A range always listens on every address, each port relaying to the same
// port on its host: with a host of this machine, every port loops. It is
// named once and starts no port; a reload that makes a running row loop
// stops it.
TEST_F(ControllerTest, ARangeOntoThisMachineAndARowThatComesToLoopAtAReloadFail) {
  const int base = testing::FreePortRange(4);
  table.Range = {true, std::to_string(base), std::to_string(base + 2), "127.0.0.1"};
  RestartResult result = RestartMappings(table, owner, messages);
  EXPECT_EQ(messages.shown,
            std::vector<std::string>{"Port range " + std::to_string(base) + "-" +
                                     std::to_string(base + 2) +
                                     " -> 127.0.0.1 not started: its ports listen on every "
                                     "address of this machine, so every connection would come "
                                     "back to them"});
  EXPECT_EQ(result.active, 0);
  EXPECT_EQ(result.failed, 3);
  EXPECT_TRUE(Mappers(owner).empty());

  messages.shown.clear();
  table.Range = {true, std::to_string(base), std::to_string(base + 2), "192.0.2.1"};
  const std::string last = std::to_string(base + 3);
  const std::string later = std::to_string(testing::UnusedPort());
  table.Rows = {Row(last, {"", later, "127.0.0.1"})};
  ApplyResult applied = ApplyMappings(table, owner, messages);
  EXPECT_TRUE(messages.shown.empty());
  EXPECT_EQ(applied.active, 4);
  // A new row listens where the first one relays to.
  table.Rows.push_back(Row(later, {"", "9", "192.0.2.1"}));
  applied = ApplyMappings(table, owner, messages);
  EXPECT_EQ(messages.shown, std::vector<std::string>{"Mapping " + last + " -> 127.0.0.1:" + later +
                                                     " not started: its remote side is a port "
                                                     "this program listens on, so every "
                                                     "connection would come back to it"});
  EXPECT_EQ(applied.stopped, 1) << "the row that came to loop";
  EXPECT_EQ(applied.kept, 3);
  EXPECT_EQ(applied.started, 1);
  EXPECT_EQ(applied.failed, 1);
}

// The name is looked up only when a connection is relayed. An empty label
// makes the lookup fail on this machine, without asking any name server.
TEST_F(ControllerTest, RowWhoseRemoteHostDoesNotResolveActivatesAndClosesItsConnections) {
  const int port = testing::UnusedPort();
  table.Rows = {Row(std::to_string(port), {"", "80", "no..such.host"})};
  const RestartResult result = RestartMappings(table, owner, messages);
  EXPECT_EQ(result.active, 1);
  EXPECT_TRUE(messages.shown.empty());
  for (int i = 0; i < 2; ++i) {
    RawClient client(port);
    ASSERT_TRUE(client.Connected()) << "accepted";
    EXPECT_TRUE(client.ReadUntilClosed()) << "then closed";
  }
}

TEST_F(ControllerTest, RestartReplacesOnlyTheMappersAndEndsTheirConnections) {
  auto* bystander = new Component(&owner);  // not a mapper: untouched
  auto echo = testing::MakeEchoServer();
  const int port = testing::UnusedPort();
  table.Rows = {Row(std::to_string(port), {"", std::to_string(echo->Port()), "127.0.0.1"})};
  RestartMappings(table, owner, messages);
  RawClient before(port);
  before.Send("a");
  ASSERT_EQ(before.Receive(1), "a");

  RestartMappings(table, owner, messages);
  EXPECT_TRUE(before.ReadUntilClosed()) << "a restart ends every relayed connection";
  RawClient after(port);
  after.Send("b");
  EXPECT_EQ(after.Receive(1), "b");
  EXPECT_EQ(Mappers(owner).size(), 1u);
  EXPECT_EQ(owner.Components().front(), bystander);
}

// A reload keeps what did not change with its connections, stops what went
// or changed before anything binds, starts what is new and tries a failed
// row again; the counts cover the whole table.
TEST_F(ControllerTest, ApplyKeepsUnchangedMappersAndTheirConnections) {
  auto echo = testing::MakeEchoServer();
  const std::string remote = std::to_string(echo->Port());
  // The changed row's new remote: a greeter on another loopback address.
  testing::ScriptedServer greeter([](int fd) { ::send(fd, "new host", 8, MSG_NOSIGNAL); },
                                  "127.0.0.2");
  const int base = testing::FreePortRange(7);
  const auto port = [&](int i) { return std::to_string(base + i); };
  auto blocker = std::make_unique<testing::ScriptedServer>([](int) {});
  table.Rows = {
      Row(port(0), {"", remote, "127.0.0.1"}),                          // kept
      Row(port(1), {"", remote, "127.0.0.1"}),                          // removed
      Row(port(2), {"", remote, "127.0.0.1"}),                          // its remote host changes
      Row(std::to_string(blocker->Port()), {"", remote, "127.0.0.1"}),  // fails: port taken
      Row(port(0), {"", remote, "127.0.0.1"}),  // the same row twice: fails to bind
      Row("x", {"", remote, "127.0.0.1"}),      // fails: not a number
  };
  table.Range = {true, port(4), port(6), "192.0.2.1"};
  ApplyResult result = ApplyMappings(table, owner, messages);
  EXPECT_EQ(result.active, 6);
  EXPECT_EQ(result.failed, 3);
  EXPECT_EQ(result.started, 6);
  EXPECT_EQ(messages.shown.size(), 3u);

  // The range ports map to a documentation address that nothing here
  // connects to (one of this machine would loop and is refused). So only
  // the rows carry traffic here; the range's connections are left to the
  // end-to-end test.
  RawClient kept(base);
  kept.Send("a");
  ASSERT_EQ(kept.Receive(1), "a");
  RawClient removed(base + 1);
  removed.Send("b");
  ASSERT_EQ(removed.Receive(1), "b");
  RawClient changed(base + 2);
  changed.Send("c");
  ASSERT_EQ(changed.Receive(1), "c");

  const int blockedPort = blocker->Port();
  blocker.reset();  // the failed row can bind now
  table.Rows = {
      Row(port(0), {"", remote, "127.0.0.1"}),
      Row(port(2), {"", std::to_string(greeter.Port()), "127.0.0.2"}),
      Row(std::to_string(blockedPort), {"", remote, "127.0.0.1"}),
      Row(port(3), {"", remote, "127.0.0.1"}),  // new
  };
  messages.shown.clear();
  result = ApplyMappings(table, owner, messages);
  EXPECT_TRUE(messages.shown.empty());
  EXPECT_EQ(result.active, 7);
  EXPECT_EQ(result.failed, 0);
  EXPECT_EQ(result.kept, 4) << "the first row and the three range ports";
  EXPECT_EQ(result.started, 3) << "the changed row, the failed one and the new one";
  EXPECT_EQ(result.stopped, 2) << "the removed row and the changed one's old mapper";
  EXPECT_EQ(Mappers(owner).size(), 7u) << "failed mappers do not linger";

  kept.Send("still");
  EXPECT_EQ(kept.Receive(5), "still") << "an unchanged row keeps its connections";
  EXPECT_TRUE(removed.ReadUntilClosed()) << "a removed row's connections end";
  EXPECT_TRUE(changed.ReadUntilClosed()) << "so do those of a changed row";
  EXPECT_FALSE(RawClient(base + 1).Connected()) << "a removed row's port no longer listens";
  RawClient again(base + 2);
  EXPECT_EQ(again.Receive(8), "new host") << "the changed row serves its new host";
  for (const int fresh : {blockedPort, base + 3}) {
    RawClient client(fresh);
    client.Send("d");
    EXPECT_EQ(client.Receive(1), "d") << fresh;
  }

  // A reload of the same table changes nothing.
  result = ApplyMappings(table, owner, messages);
  EXPECT_EQ(result.kept, 7);
  EXPECT_EQ(result.started + result.stopped, 0);
  kept.Send("end");
  EXPECT_EQ(kept.Receive(3), "end");
}

// A row whose local host alone changes is a changed row: its old mapper
// stops, with its connections, and the address it listened on before stops
// accepting. (127.0.0.2 is loopback too, so only a listener on every
// address takes it.)
TEST_F(ControllerTest, ApplyRestartsARowWhoseLocalHostAloneChanged) {
  struct Case {
    const char* what;
    const char* from;     // the row's local host before
    const char* to;       // and after
    const char* oldOnly;  // an address only the old listener takes
    const char* newOne;   // an address the new one takes
    bool ipv6;
  };
  const Case cases[] = {
      {"all addresses to 127.0.0.1", "", "127.0.0.1", "127.0.0.2", "127.0.0.1", false},
      {"127.0.0.1 to ::1", "127.0.0.1", "::1", "127.0.0.1", "::1", true},
      {"::1 to 127.0.0.1", "::1", "127.0.0.1", "::1", "127.0.0.1", true},
  };
  auto echo = testing::MakeEchoServer();
  const std::string remote = std::to_string(echo->Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ipv6 && !testing::HasIPv6Loopback()) continue;  // no ::1 on this machine
    const std::string port = std::to_string(testing::UnusedPort());
    table.Rows = {Row(port, {c.from, remote, "127.0.0.1"})};
    ApplyResult result = ApplyMappings(table, owner, messages);
    ASSERT_EQ(result.started, 1);
    RawClient open(c.oldOnly, std::stoi(port), 5000);
    open.Send("a");
    ASSERT_EQ(open.Receive(1), "a");

    table.Rows = {Row(port, {c.to, remote, "127.0.0.1"})};
    result = ApplyMappings(table, owner, messages);
    EXPECT_TRUE(messages.shown.empty());
    EXPECT_EQ(result.kept, 0);
    EXPECT_EQ(result.stopped, 1);
    EXPECT_EQ(result.started, 1);
    EXPECT_TRUE(open.ReadUntilClosed()) << "the old mapper's connection ends";
    EXPECT_FALSE(RawClient(c.oldOnly, std::stoi(port)).Connected())
        << "the old address still accepts";
    RawClient fresh(c.newOne, std::stoi(port));
    fresh.Send("b");
    EXPECT_EQ(fresh.Receive(1), "b") << "the new address is served";
    TearDownMappings(owner);
  }
}

// A listener that ends on its own (its listening socket shut down under
// it, so every accept fails as on a socket that is gone) leaves its mapper
// active but deaf. A reload must not keep such a mapper for its row.
TEST_F(ControllerTest, ApplyStartsAgainAMapperWhoseListenerHasEnded) {
  auto echo = testing::MakeEchoServer();
  const int port = testing::UnusedPort();
  table.Rows = {
      Row(std::to_string(port), {"127.0.0.1", std::to_string(echo->Port()), "127.0.0.1"})};
  ApplyResult result = ApplyMappings(table, owner, messages);
  ASSERT_EQ(result.started, 1);
  const auto mappers = Mappers(owner);
  ASSERT_EQ(mappers.size(), 1u);
  ASSERT_EQ(mappers[0]->Bindings().Count(), 1);
  ASSERT_EQ(::shutdown(mappers[0]->Bindings().BindingAt(0).SocketHandle(), SHUT_RDWR), 0);
  ASSERT_TRUE(testing::Eventually([&] { return !mappers[0]->Listening(); }));
  ASSERT_TRUE(mappers[0]->Active());

  result = ApplyMappings(table, owner, messages);
  EXPECT_TRUE(messages.shown.empty());
  EXPECT_EQ(result.kept, 0);
  EXPECT_EQ(result.started, 1);
  EXPECT_EQ(result.restarted, 1);
  EXPECT_EQ(result.stopped, 0);
  EXPECT_EQ(result.active, 1);
  EXPECT_EQ(Mappers(owner).size(), 1u);
  RawClient client(port);
  client.Send("served");
  EXPECT_EQ(client.Receive(6), "served") << "the row's port is served again";

  result = ApplyMappings(table, owner, messages);
  EXPECT_EQ(result.kept, 1) << "a listening mapper is kept";
  EXPECT_EQ(result.restarted, 0);
}

}  // namespace
}  // namespace kestro
