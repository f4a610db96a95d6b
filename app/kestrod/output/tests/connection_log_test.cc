#include "app/kestrod/output/connection_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "app/kestrod/output/tests/recorded_lines.h"
#include "engine/mapped_port.h"
#include "tests/support/peers.h"

namespace kestro {
namespace {

using testing::Eventually;
using testing::RawClient;

// A mapper on 127.0.0.1 with the log attached, writing into `recorded`.
class ConnectionLogTest : public ::testing::Test {
 protected:
  void Start(int remotePort) {
    mapper = std::make_unique<TIdMappedPortTCP>(nullptr);
    mapper->MappedHost = "127.0.0.1";
    mapper->MappedPort = remotePort;
    mapper->Bindings().AddBinding().SetIP("127.0.0.1");  // port 0: the system picks one
    AttachConnectionLog(*mapper, recorded);
    mapper->SetActive(true);
    port = mapper->Bindings().BindingAt(0).Port();
  }

  // The log's lines so far; all of them go to stderr.
  std::vector<std::string> Lines() {
    EXPECT_TRUE(recorded->Of(Stream::kOut).empty());
    return recorded->Of(Stream::kErr);
  }

  // "CLIENT on MAPPING" for a client of the mapper.
  std::string Name(const RawClient& client, int remotePort) const {
    return "127.0.0.1:" + std::to_string(LocalPort(client)) + " on " + std::to_string(port) +
           " -> 127.0.0.1:" + std::to_string(remotePort);
  }

  static int LocalPort(const RawClient& client) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  const std::shared_ptr<testing::RecordedLines> recorded =
      std::make_shared<testing::RecordedLines>();
  std::unique_ptr<TIdMappedPortTCP> mapper;
  int port = 0;
};

TEST_F(ConnectionLogTest, LogsAcceptConnectAndCloseWithTheBytesEachWay) {
  std::string received;
  testing::ScriptedServer remote([&received](int fd) {
    char chunk[64];
    while (received.size() < 5) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      received.append(chunk, static_cast<std::size_t>(n));
    }
    ::send(fd, "answer:1234", 11, MSG_NOSIGNAL);
  });
  Start(remote.Port());
  std::string name;
  {
    RawClient client(port);
    name = Name(client, remote.Port());
    client.Send("hello");
    EXPECT_EQ(client.Receive(11), "answer:1234");
    EXPECT_TRUE(client.ReadUntilClosed());
  }
  ASSERT_TRUE(Eventually([&] { return Lines().size() >= 3; }));
  const auto logged = Lines();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "accepted: " + name);
  EXPECT_EQ(logged[1], "connected: " + name);
  const std::string closed =
      "closed: " + name + ": 5 bytes from the client, 11 bytes to the client, ";
  EXPECT_EQ(logged[2].substr(0, closed.size()), closed);
  EXPECT_EQ(logged[2].substr(logged[2].size() - 2), " s") << logged[2];
}

TEST_F(ConnectionLogTest, ARefusedConnectIsLoggedWithTheSocketErrorOnOneLine) {
  const int refusing = testing::UnusedPort();
  Start(refusing);
  std::string name;
  {
    RawClient client(port);
    name = Name(client, refusing);
    EXPECT_TRUE(client.ReadUntilClosed());
  }
  ASSERT_TRUE(Eventually([&] { return Lines().size() >= 3; }));
  const auto logged = Lines();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "accepted: " + name);
  EXPECT_EQ(logged[1], "connect failed: " + name + ": Socket Error # 10061 Connection refused.");
  EXPECT_EQ(logged[2].rfind("closed: " + name + ": 0 bytes from the client, 0 bytes", 0), 0u)
      << logged[2];
}

// IPv6 endpoints are written in brackets, so the port stays apart from the
// address's colons.
TEST_F(ConnectionLogTest, IPv6EndpointsAreWrittenInBrackets) {
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  const int refusing = testing::UnusedPort();
  mapper = std::make_unique<TIdMappedPortTCP>(nullptr);
  mapper->MappedHost = "::1";
  mapper->MappedPort = refusing;
  mapper->Bindings().AddBinding().SetIP("::1");
  AttachConnectionLog(*mapper, recorded);
  mapper->SetActive(true);
  port = mapper->Bindings().BindingAt(0).Port();
  std::string name;
  {
    RawClient client("::1", port);
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    ::getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&address), &length);
    name = "[::1]:" + std::to_string(ntohs(address.sin6_port)) + " on " + std::to_string(port) +
           " -> [::1]:" + std::to_string(refusing);
    EXPECT_TRUE(client.ReadUntilClosed());
  }
  ASSERT_TRUE(Eventually([&] { return Lines().size() >= 3; }));
  const auto logged = Lines();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "accepted: " + name);
  EXPECT_EQ(logged[1], "connect failed: " + name + ": Socket Error # 10061 Connection refused.");
  EXPECT_EQ(logged[2].rfind("closed: " + name + ": ", 0), 0u) << logged[2];
}

}  // namespace
}  // namespace kestro
