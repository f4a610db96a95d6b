// End-to-end tests of --proxy-protocol: kestrod in front of real receivers
// of the header (nginx with `listen ... proxy_protocol`, haproxy with
// `accept-proxy`), each started here on loopback, which must see the
// client's own address; and a raw receiver that checks the exact bytes and
// that what the client sent at once comes after the header, in order.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/e2e/kestrod_fixture.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_header_reader.h"

namespace kestro::testing {
namespace {

std::string Row(int localPort, int remotePort) {
  // An empty local host: both families' wildcards.
  return std::to_string(localPort) + "||" + std::to_string(remotePort) + "|127.0.0.1";
}

bool Executable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

// Whether something accepts on 127.0.0.1:`port`.
bool Listening(int port) {
  RawClient probe("127.0.0.1", port, 2000);
  return probe.Connected();
}

// A receiver of the header: which program, and the configuration that has
// it answer an HTTP request with the client's address and port as it read
// them from the header.
struct Receiver {
  const char* name;
  const char* binary;
  std::vector<std::string> (*argv)(const TempDir& dir, const std::string& config);
  std::vector<std::string> (*config)(const TempDir& dir, int port, bool ipv6);
};

std::vector<std::string> NginxArgv(const TempDir& dir, const std::string& config) {
  return {"/usr/sbin/nginx", "-p", dir.Path(), "-e", dir.Path() + "/error.log", "-c", config};
}

std::vector<std::string> NginxConfig(const TempDir& dir, int port, bool ipv6) {
  const std::string p = std::to_string(port);
  std::vector<std::string> lines = {
      "daemon off;",
      "master_process off;",
      "pid " + dir.Path() + "/nginx.pid;",
      "error_log " + dir.Path() + "/error.log;",
      "events {}",
      "http {",
      "  access_log off;",
      "  client_body_temp_path " + dir.Path() + "/body;",
      "  server {",
      "    listen 127.0.0.1:" + p + " proxy_protocol;",
  };
  if (ipv6) lines.push_back("    listen [::1]:" + p + " proxy_protocol;");
  lines.insert(lines.end(), {
                                "    default_type text/plain;",
                                "    return 200 \"$proxy_protocol_addr:$proxy_protocol_port\";",
                                "  }",
                                "}",
                            });
  return lines;
}

std::vector<std::string> HaproxyArgv(const TempDir& /*dir*/, const std::string& config) {
  return {"/usr/sbin/haproxy", "-db", "-f", config};
}

std::vector<std::string> HaproxyConfig(const TempDir& dir, int port, bool ipv6) {
  const std::string p = std::to_string(port);
  std::vector<std::string> lines = {
      "global",
      "  pidfile " + dir.Path() + "/haproxy.pid",
      "defaults",
      "  mode http",
      "  timeout connect 5s",
      "  timeout client 30s",
      "  timeout server 30s",
      "frontend echo_source",
      "  bind 127.0.0.1:" + p + " accept-proxy",
  };
  if (ipv6) lines.push_back("  bind [::1]:" + p + " accept-proxy");
  lines.push_back(
      "  http-request return status 200 content-type text/plain lf-string "
      "\"%[src]:%[src_port]\"");
  return lines;
}

constexpr Receiver kNginx{"Nginx", "/usr/sbin/nginx", NginxArgv, NginxConfig};
constexpr Receiver kHaproxy{"Haproxy", "/usr/sbin/haproxy", HaproxyArgv, HaproxyConfig};

class KestrodProxyTest : public KestrodFixture {
 protected:
  std::unique_ptr<ChildProcess> StartKestrod(const std::vector<std::string>& rows,
                                             const std::vector<std::string>& options) {
    WriteConfig(rows, "0|No|0|");
    std::vector<std::string> argv = {KESTROD_PATH};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--config", config});
    return Launch(argv);
  }
};

class KestrodProxyReceivers : public KestrodProxyTest,
                              public ::testing::WithParamInterface<Receiver> {};

// The body of the answer to one HTTP request through `port`, from `from`.
std::string Answer(const std::string& to, int port, const std::string& from, int& clientPort) {
  RawClient client(to, port, from);
  EXPECT_TRUE(client.Connected()) << from << " -> " << to << ":" << port;
  clientPort = testing::LocalPortOf(client.Fd());
  client.Send("GET / HTTP/1.0\r\nHost: kestrod.test\r\n\r\n");
  std::string response;
  EXPECT_TRUE(client.ReadUntilClosed(&response));
  const std::size_t body = response.find("\r\n\r\n");
  EXPECT_EQ(response.rfind("HTTP/1.", 0), 0u) << response;
  return body == std::string::npos ? response : response.substr(body + 4);
}

// Both versions, an IPv4 client from a second loopback address and an IPv6
// one: the receiver names the client itself, not kestrod.
TEST_P(KestrodProxyReceivers, SeeTheClientsOwnAddress) {
  const Receiver& receiver = GetParam();
  if (!Executable(receiver.binary)) GTEST_SKIP() << receiver.binary << " is not installed";
  const bool v6 = HasIPv6Loopback();
  TempDir receiverDir;
  const int receiverPort = UnusedPort();
  const std::string receiverConfig =
      receiverDir.Write("receiver.conf", receiver.config(receiverDir, receiverPort, v6));
  ChildProcess server(receiver.argv(receiverDir, receiverConfig));
  ASSERT_TRUE(Eventually([&] { return Listening(receiverPort); }))
      << receiver.name << " never listened";

  const int v1Port = UnusedPort();
  const int v2Port = UnusedPort();
  auto kestrod = StartKestrod({Row(v1Port, receiverPort), Row(v2Port, receiverPort)},
                              {"--proxy-protocol", "v1@" + std::to_string(v1Port),
                               "--proxy-protocol=v2@" + std::to_string(v2Port)});
  struct Client {
    std::string from;
    std::string to;
  };
  std::vector<Client> clients = {{"127.0.0.2", "127.0.0.1"}};
  if (v6) clients.push_back({"::1", "::1"});
  for (const int port : {v1Port, v2Port}) {
    for (const Client& client : clients) {
      int clientPort = 0;
      const std::string seen = Answer(client.to, port, client.from, clientPort);
      EXPECT_EQ(seen, client.from + ":" + std::to_string(clientPort))
          << receiver.name << " through " << (port == v1Port ? "v1" : "v2") << " from "
          << client.from;
    }
  }
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

INSTANTIATE_TEST_SUITE_P(Proxy, KestrodProxyReceivers, ::testing::Values(kNginx, kHaproxy),
                         [](const ::testing::TestParamInfo<Receiver>& named) {
                           return std::string(named.param.name);
                         });

// Keeps what each connection sent until it is `complete`, then answers
// "ok".
class RawReceiver {
 public:
  explicit RawReceiver(std::function<bool(const std::string&)> complete)
      : server_([this, complete](int fd) {
          std::string got;
          char buffer[65536];
          while (!complete(got)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
          }
          {
            std::lock_guard lock(mutex_);
            received_.push_back(got);
          }
          ::send(fd, "ok", 2, MSG_NOSIGNAL);
        }) {}
  int Port() const { return server_.Port(); }
  std::vector<std::string> Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> received_;
  ScriptedServer server_;
};

// The exact header of each version, then the client's early bytes in
// order; a port without --proxy-protocol sends no header at all.
TEST_F(KestrodProxyTest, TheRemoteGetsTheExactHeaderThenTheClientsBytes) {
  const std::string early = "first bytes, sent at once|" + RandomBytes(100000, 7);
  RawReceiver withHeader([&early](const std::string& got) {
    std::string why;
    const auto header = ReadProxyHeaderFrom(got, why);
    // A header that cannot be read now never will be: what came is checked.
    if (!header) return got.size() >= 108 + early.size();
    return got.size() >= header->size + early.size();
  });
  RawReceiver without([&early](const std::string& got) { return got.size() >= early.size(); });
  const int v1Port = UnusedPort();
  const int v2Port = UnusedPort();
  const int plainPort = UnusedPort();
  auto kestrod = StartKestrod(
      {Row(v1Port, withHeader.Port()), Row(v2Port, withHeader.Port()),
       Row(plainPort, without.Port())},
      {"--proxy-protocol", "v1@" + std::to_string(v1Port) + "-" + std::to_string(v1Port),
       "--proxy-protocol", "v2@" + std::to_string(v2Port)});
  for (const int port : {v1Port, v2Port, plainPort}) {
    RawClient client("127.0.0.1", port, "127.0.0.2");
    ASSERT_TRUE(client.Connected());
    const int clientPort = testing::LocalPortOf(client.Fd());
    client.Send(early);
    EXPECT_EQ(client.Receive(2), "ok");
    RawReceiver& receiver = port == plainPort ? without : withHeader;
    ASSERT_TRUE(Eventually([&] { return !receiver.Received().empty(); }));
    const std::string received = receiver.Received().back();
    if (port == plainPort) {
      EXPECT_TRUE(received == early) << "a port without the option got a header";
      continue;
    }
    std::string why;
    const auto header = ReadProxyHeaderFrom(received, why);
    ASSERT_TRUE(header) << why;
    const std::string p = std::to_string(clientPort);
    const std::string local = std::to_string(port);
    if (port == v1Port) {
      EXPECT_EQ(received.substr(0, header->size),
                "PROXY TCP4 127.0.0.2 127.0.0.1 " + p + " " + local + "\r\n");
    } else {
      using namespace std::string_literals;
      EXPECT_EQ(received.substr(0, 16), "\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c"s);
      EXPECT_EQ(header->sourceIP, "127.0.0.2");
      EXPECT_EQ(header->destinationIP, "127.0.0.1");
      EXPECT_EQ(header->sourcePort, clientPort);
      EXPECT_EQ(header->destinationPort, port);
    }
    EXPECT_TRUE(received.substr(header->size, early.size()) == early)
        << "the client's bytes do not follow the header in order";
  }
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

}  // namespace
}  // namespace kestro::testing
