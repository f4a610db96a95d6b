// End-to-end tests of kestrod over IPv6: rows on ::1, names that the
// program resolves from a hosts file of the test's own (in a mount
// namespace, so no name ever reaches a name server), test hosts in network
// namespaces for a 250-port range, an unreachable IPv6 host and a machine
// without IPv6.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <thread>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/kestrod_fixture.h"
#include "tests/e2e/kestrod_process.h"
#include "tests/support/peers.h"
#include "tests/support/test_host.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

std::string Row(int localPort, const std::string& localHost, int remotePort,
                const std::string& remoteHost) {
  return std::to_string(localPort) + "|" + localHost + "|" + std::to_string(remotePort) + "|" +
         remoteHost;
}

void ExpectEchoedByteExact(RawClient& client, std::size_t size, unsigned seed) {
  ASSERT_TRUE(client.Connected());
  std::mt19937 random(seed);
  std::string payload(size, '\0');
  for (char& c : payload) c = static_cast<char>(random());
  auto reader = std::async(std::launch::async, [&] { return client.Receive(payload.size()); });
  for (std::size_t at = 0; at < payload.size();) {
    const std::size_t chunk = std::min<std::size_t>(1 + random() % 100000, payload.size() - at);
    client.Send(payload.substr(at, chunk));
    at += chunk;
  }
  EXPECT_TRUE(reader.get() == payload);
}

// A server that says which family a connection came over, then closes.
std::unique_ptr<ScriptedServer> FamilyTeller(const char* ip, int port = 0) {
  const std::string tag = std::string(ip).find(':') == std::string::npos ? "v4" : "v6";
  return std::make_unique<ScriptedServer>(
      [tag](int fd) { ::send(fd, tag.data(), tag.size(), MSG_NOSIGNAL); }, ip, port);
}

class KestrodIPv6 : public KestrodFixture {
 protected:
  void SetUp() override {
    if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  }

  // kestrod on a settings file of `rows` after a range line; `wrap` runs it
  // inside something (a namespace). Waits for its ready line.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& rows,
                                      const std::string& rangeLine = "0|No|0|",
                                      const std::vector<std::string>& wrap = {}) {
    WriteConfig(rows, rangeLine);
    std::vector<std::string> argv = wrap;
    for (const std::string& arg :
         {std::string(KESTROD_PATH), std::string("--verbose"), std::string("--config"), config}) {
      argv.push_back(arg);
    }
    return Launch(argv);
  }

  // The lines kestrod wrote to stderr that start with `prefix`.
  static std::vector<std::string> LogLines(ChildProcess& process, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : process.StderrLines()) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
};

// A row on ::1 to an IPv6 echo, byte-exact both ways; the log writes the
// IPv6 endpoints in brackets.
TEST_F(KestrodIPv6, ARowOnIPv6LoopbackRelaysByteExactAndLogsInBrackets) {
  auto echo = MakeEchoServer("::1");
  const int port = FreePortRange(1);
  auto kestrod = Start({Row(port, "::1", echo->Port(), "::1")});
  EXPECT_EQ(ready, "ready: 1 mapping active, 0 failed");
  {
    RawClient client("::1", port);
    ExpectEchoedByteExact(client, 4 << 20, 1);
  }
  ExpectBackToBaseline(*kestrod);
  ASSERT_TRUE(Eventually([&] { return LogLines(*kestrod, "closed: ").size() == 1; }));
  const std::string mapping =
      " on " + std::to_string(port) + " -> [::1]:" + std::to_string(echo->Port());
  for (const char* event : {"accepted: [::1]:", "connected: [::1]:", "closed: [::1]:"}) {
    const std::vector<std::string> lines = LogLines(*kestrod, event);
    ASSERT_EQ(lines.size(), 1u) << event;
    EXPECT_NE(lines[0].find(mapping), std::string::npos) << lines[0];
  }
  Stop(*kestrod);
}

// An IPv4 listener to an IPv6 remote, an IPv6 listener to an IPv4 remote,
// and an empty local host reached over both families.
TEST_F(KestrodIPv6, RowsCrossTheFamiliesAndAnEmptyLocalHostServesBoth) {
  auto echo4 = MakeEchoServer("127.0.0.1");
  auto echo6 = MakeEchoServer("::1");
  const int base = FreePortRange(3);
  auto kestrod = Start({Row(base, "127.0.0.1", echo6->Port(), "::1"),
                        Row(base + 1, "::1", echo4->Port(), "127.0.0.1"),
                        Row(base + 2, "", echo6->Port(), "::1")});
  EXPECT_EQ(ready, "ready: 3 mappings active, 0 failed");
  const std::vector<std::pair<const char*, int>> endpoints = {
      {"127.0.0.1", base}, {"::1", base + 1}, {"127.0.0.1", base + 2}, {"::1", base + 2}};
  unsigned seed = 2;
  for (const auto& [ip, port] : endpoints) {
    SCOPED_TRACE(std::string(ip) + " port " + std::to_string(port));
    RawClient client(ip, port);
    ExpectEchoedByteExact(client, 1 << 20, ++seed);
  }
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

// --check takes IPv6 addresses wherever a host goes; the field separator
// keeps them whole.
TEST_F(KestrodIPv6, CheckAcceptsIPv6Addresses) {
  const std::string file =
      dir.Write("ipv6.cfg", {"100|Yes|349|2001:db8::5", "8080|::1|80|2001:db8::5",
                             "8081||80|fe80::1%lo", "8082|::|80|::ffff:192.0.2.7"});
  ChildProcess check({KESTROD_PATH, "--check", "--config", file});
  EXPECT_EQ(check.Wait(), 0);
  EXPECT_EQ(check.StdoutLines(), std::vector<std::string>{"check: 253 mappings, 0 failed"});
  EXPECT_TRUE(check.StderrLines().empty());
}

// Names from a hosts file of the test's own: kestrod runs in a mount
// namespace where /etc/hosts and /etc/nsswitch.conf (hosts from files
// alone) are the test's, so a name of one family never falls through to a
// name server.
TEST_F(KestrodIPv6, NamesRelayOverTheirFamilyIPv4FirstFromAHostsFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
  if (RunCommand({"unshare", "--mount", "true"}) != 0) GTEST_SKIP() << "no mount namespaces";
  const std::string hosts =
      dir.Write("hosts", {"127.0.0.1 localhost", "::1 v6only.kestro.test",
                          "127.0.0.1 dual.kestro.test", "::1 dual.kestro.test"});
  const std::string nsswitch = dir.Write("nsswitch.conf", {"hosts: files"});
  const std::vector<std::string> wrap = {
      "/usr/bin/env",
      "unshare",
      "--mount",
      "--propagation",
      "private",
      "sh",
      "-c",
      "mount --bind \"$0\" /etc/hosts && mount --bind \"$1\" /etc/nsswitch.conf && shift && "
      "exec \"$@\"",
      hosts,
      nsswitch};

  // Both families on one port, each telling which one was reached. The port
  // is a reserved one: a port the system handed to ::1 may be in use on
  // 127.0.0.1 by some other test's outgoing connection.
  const int both = UnusedPort();
  auto teller6 = FamilyTeller("::1", both);
  auto teller4 = FamilyTeller("127.0.0.1", both);
  // Only IPv6 listens here: the IPv4 address of the name is refused first.
  auto only6 = FamilyTeller("::1");
  const int base = FreePortRange(3);
  auto kestrod = Start({Row(base, "", teller6->Port(), "v6only.kestro.test"),
                        Row(base + 1, "", teller6->Port(), "dual.kestro.test"),
                        Row(base + 2, "", only6->Port(), "dual.kestro.test")},
                       "0|No|0|", wrap);
  EXPECT_EQ(ready, "ready: 3 mappings active, 0 failed");
  const std::pair<int, const char*> cases[] = {{base, "v6"}, {base + 1, "v4"}, {base + 2, "v6"}};
  for (const auto& [port, family] : cases) {
    SCOPED_TRACE(port - base);
    RawClient client(port);
    std::string got;
    EXPECT_TRUE(client.ReadUntilClosed(&got));
    EXPECT_EQ(got, family);
  }
  EXPECT_TRUE(LogLines(*kestrod, "connect failed:").empty());
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

// Every port of a 250-port range listens on both families and relays to the
// same port of an IPv6 test host.
TEST_F(KestrodIPv6, RangeOf250PortsListensOnBothFamiliesAndRelaysToAnIPv6Host) {
  std::string whyNot;
  auto host = TestHost::Create(&whyNot);
  if (!host) GTEST_SKIP() << whyNot;
  if (host->Address6().empty()) GTEST_SKIP() << "the test host has no IPv6";
  const int first = FreePortRange(250);
  const int last = first + 249;
  ChildProcess echo(
      host->Inside({ECHO_PATH, host->Address6(), std::to_string(first), std::to_string(last)}));
  ASSERT_TRUE(echo.WaitForLine("listening", 30s)) << "the test host's echo server did not start";

  auto kestrod =
      Start({}, std::to_string(first) + "|Yes|" + std::to_string(last) + "|" + host->Address6());
  EXPECT_EQ(ready, "ready: 250 mappings active, 0 failed");
  std::vector<std::unique_ptr<RawClient>> open;
  for (int port = first; port <= last; ++port) {
    for (const char* ip : {"127.0.0.1", "::1"}) {
      open.push_back(std::make_unique<RawClient>(ip, port));
      const std::string probe = std::string(ip) + " port " + std::to_string(port);
      open.back()->Send(probe);
      ASSERT_EQ(open.back()->Receive(probe.size()), probe);
    }
  }
  open.clear();
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

// An IPv6 host that never answers: a client that gives up ends the connect
// at once, as over IPv4.
TEST_F(KestrodIPv6, AClientLeavingEndsTheConnectToAnUnreachableIPv6Host) {
  std::string whyNot;
  auto host = TestHost::Create(&whyNot);
  if (!host) GTEST_SKIP() << whyNot;
  if (host->Address6().empty()) GTEST_SKIP() << "the test host has no IPv6";
  ASSERT_TRUE(host->Silence());
  const int port = FreePortRange(1);
  auto kestrod = Start({Row(port, "", 80, host->Address6())});
  {
    RawClient client("::1", port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(Eventually([&] { return !LogLines(*kestrod, "accepted: ").empty(); }));
  }
  // Bounded only to stop a hang: the system alone would try for minutes.
  ASSERT_TRUE(Eventually([&] { return !LogLines(*kestrod, "connect failed: ").empty(); }));
  const std::string line = LogLines(*kestrod, "connect failed: ")[0];
  EXPECT_NE(line.find("-> [" + host->Address6() + "]:80: Socket Error # 10053"), std::string::npos)
      << line;
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

// On a machine without IPv6 a row with an empty local host starts as
// before, over IPv4 alone. kestrod and its remote run inside a test host
// whose IPv6 is switched off.
TEST_F(KestrodIPv6, AMachineWithoutIPv6StartsRowsOnIPv4Alone) {
  std::string whyNot;
  auto host = TestHost::Create(&whyNot);
  if (!host) GTEST_SKIP() << whyNot;
  ASSERT_TRUE(host->DisableIPv6());
  const int ports = FreePortRange(2);
  ChildProcess echo(
      host->Inside({ECHO_PATH, "127.0.0.1", std::to_string(ports + 1), std::to_string(ports + 1)}));
  ASSERT_TRUE(echo.WaitForLine("listening", 30s));
  const std::vector<std::string> wrap = host->Inside({});
  auto kestrod = Start({Row(ports, "", ports + 1, "127.0.0.1")}, "0|No|0|", wrap);
  EXPECT_EQ(ready, "ready: 1 mapping active, 0 failed");
  EXPECT_TRUE(LogLines(*kestrod, "Error").empty());
  RawClient client(host->Address(), ports);
  ExpectEchoedByteExact(client, 1 << 20, 9);
  Stop(*kestrod);
}

// A socket made inside the named network namespace, on a thread of its
// own (a namespace belongs to a thread; the socket keeps it for good): an
// IPv6 client from fe80::1 on the namespace's loopback, connected to
// [fe80::1%lo]:port. -1 when it cannot be made.
int LinkLocalClient(const std::string& name, int port) {
  int fd = -1;
  std::thread inside([&] {
    const int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    const bool joined = ::setns(ns, CLONE_NEWNET) == 0;
    ::close(ns);
    if (!joined) return;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "fe80::1", &address.sin6_addr);
    address.sin6_scope_id = ::if_nametoindex("lo");
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    address.sin6_port = 0;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (!bound || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  inside.join();
  return fd;
}

// What comes back on `fd` after "ping" within 10 s: "ping" from the echo
// behind a relay, "" when the client is closed unanswered.
std::string PingThrough(int fd) {
  ::send(fd, "ping", 4, MSG_NOSIGNAL);
  std::string answer;
  pollfd ready{fd, POLLIN, 0};
  while (answer.size() < 4 && ::poll(&ready, 1, 10000) == 1) {
    char bytes[4];
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    if (n <= 0) break;
    answer.append(bytes, static_cast<std::size_t>(n));
  }
  return answer;
}

// A link-local client, which the stack writes with its interface
// ("fe80::1%lo"), is checked by its address: rules that do not name it
// admit it, a rule for link-local networks admits it, and a deny rule for
// its address refuses it, with the log naming it as the stack wrote it.
TEST_F(KestrodIPv6, LinkLocalClientsAreCheckedByTheirAddress) {
  std::string whyNot;
  auto host = TestHost::Create(&whyNot);
  if (!host) GTEST_SKIP() << whyNot;
  if (host->Address6().empty()) GTEST_SKIP() << "no IPv6 in the test host";
  ASSERT_EQ(
      RunCommand(host->Inside({"ip", "-6", "addr", "add", "fe80::1/64", "dev", "lo", "nodad"})), 0);
  const int ports = FreePortRange(2);
  ChildProcess echo(
      host->Inside({ECHO_PATH, "127.0.0.1", std::to_string(ports + 1), std::to_string(ports + 1)}));
  ASSERT_TRUE(echo.WaitForLine("listening", 30s));
  WriteConfig({Row(ports, "", ports + 1, "127.0.0.1")}, "0|No|0|");
  const struct {
    std::vector<std::string> options;
    std::string answer;
  } cases[] = {
      {{"--deny", "198.51.100.7"}, "ping"},
      {{"--allow", "fe80::/10"}, "ping"},
      {{"--deny", "fe80::1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options[1]);
    std::vector<std::string> argv = host->Inside({KESTROD_PATH, "-v"});
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"--config", config});
    auto kestrod = Launch(argv);
    const int client = LinkLocalClient(host->Name(), ports);
    ASSERT_GE(client, 0);
    EXPECT_EQ(PingThrough(client), c.answer);
    ::close(client);
    if (c.answer.empty()) {
      EXPECT_TRUE(Eventually([&] {
        const auto refused = LogLines(*kestrod, "refused: [fe80::1%lo]:");
        return refused.size() == 1 && refused[0].ends_with(": deny fe80::1");
      }));
    } else {
      EXPECT_TRUE(LogLines(*kestrod, "refused").empty());
    }
    Stop(*kestrod);
  }
}

}  // namespace
}  // namespace kestro::testing
