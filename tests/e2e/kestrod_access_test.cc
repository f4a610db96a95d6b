// End-to-end tests of kestrod's access rules: a real process, clients from
// several loopback addresses (127.0.0.1, 127.0.0.2, ::1) and remotes that
// count what reaches them.

#include <gtest/gtest.h>
#include <signal.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/kestrod_fixture.h"
#include "tests/support/peers.h"

namespace kestro::testing {
namespace {

std::string Row(int localPort, int remotePort) {
  return std::to_string(localPort) + "||" + std::to_string(remotePort) + "|127.0.0.1";
}

// The ports process `pid` listens on, of one family ("tcp" or "tcp6"),
// from the kernel's socket tables and the process's descriptors.
std::set<int> ListeningPorts(pid_t pid, const std::string& table) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fds.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      char target[64] = {};
      const std::string link = fds + "/" + entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      const std::string text(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(dir);
  }
  std::set<int> ports;
  std::ifstream sockets("/proc/" + std::to_string(pid) + "/net/" + table);
  std::string line;
  std::getline(sockets, line);  // the heading
  while (std::getline(sockets, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && inodes.count(inode) != 0) {
      ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

class KestrodAccessTest : public KestrodFixture {
 protected:
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& rows,
                                      const std::vector<std::string>& options) {
    WriteConfig(rows, "0|No|0|");
    std::vector<std::string> argv = {KESTROD_PATH, "-v"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--config", config});
    return Launch(argv);
  }

  // Whether a client from `from` to `to`:`port` is relayed: it is when its
  // bytes come back from the echoing remote, refused when it is closed with
  // nothing sent back.
  static bool Relayed(const std::string& from, const std::string& to, int port) {
    RawClient client(to, port, from);
    EXPECT_TRUE(client.Connected()) << from << " -> " << port;
    client.Send("ping");
    const std::string echoed = client.Receive(4);
    if (echoed == "ping") return true;
    EXPECT_EQ(echoed, "") << from << " -> " << port;
    return false;
  }
};

// Global and per-port rules, allow and deny, for both families; a refused
// client never reaches the remote.
TEST_F(KestrodAccessTest, RulesAdmitAndRefuseByAddressAndPort) {
  auto remoteA = MakeEchoServer();
  auto remoteB = MakeEchoServer();
  const int a = UnusedPort();
  const int b = UnusedPort();
  const bool v6 = HasIPv6Loopback();
  auto kestrod = Start({Row(a, remoteA->Port()), Row(b, remoteB->Port())},
                       {"--deny", "127.0.0.3", "--allow", std::to_string(a) + "@127.0.0.0/8",
                        "--deny=" + std::to_string(b) + "@::1"});
  ASSERT_EQ(ready, "ready: 2 mappings active, 0 failed");
  const struct {
    std::string from;
    int port;
    bool relayed;
  } cases[] = {
      {"127.0.0.1", a, true},  {"127.0.0.2", a, true}, {"127.0.0.3", a, false},  // the global deny
      {"::1", a, false},                           // port a's allow rules name IPv4 clients only
      {"127.0.0.1", b, true},                      // no allow rule covers port b
      {"127.0.0.3", b, false}, {"::1", b, false},  // port b's deny
  };
  int expectedA = 0;
  int expectedB = 0;
  for (const auto& c : cases) {
    const bool ipv6 = c.from.find(':') != std::string::npos;
    if (ipv6 && !v6) continue;
    EXPECT_EQ(Relayed(c.from, ipv6 ? "::1" : "127.0.0.1", c.port), c.relayed)
        << c.from << " on " << (c.port == a ? "a" : "b");
    if (c.relayed) ++(c.port == a ? expectedA : expectedB);
  }
  EXPECT_EQ(remoteA->Accepted(), expectedA);
  EXPECT_EQ(remoteB->Accepted(), expectedB);
  const std::string refusal = "refused: 127.0.0.3:";
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& line : kestrod->StderrLines()) {
      if (line.rfind(refusal, 0) == 0 &&
          line.find(" on " + std::to_string(a) + " -> ") != std::string::npos) {
        return line.ends_with(": deny 127.0.0.3");
      }
    }
    return false;
  }));
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

// A reload puts the access file's new rules in place for new clients;
// connections already open stay. A broken file changes nothing and names
// its wrong line.
TEST_F(KestrodAccessTest, AReloadChangesTheRulesForNewClientsOnly) {
  auto remote = MakeEchoServer();
  const int port = UnusedPort();
  const std::string rules = dir.Write("access", {"# who may not come in", "deny 127.0.0.2"});
  auto kestrod = Start({Row(port, remote->Port())}, {"--access", rules});
  EXPECT_FALSE(Relayed("127.0.0.2", "127.0.0.1", port));
  RawClient open("127.0.0.1", port, "127.0.0.1");
  open.Send("one");
  ASSERT_EQ(open.Receive(3), "one");

  dir.Write("access", {"deny 127.0.0.1"});
  kestrod->Signal(SIGHUP);
  ASSERT_TRUE(kestrod->WaitForLine("ready:", std::chrono::seconds(60)));
  EXPECT_TRUE(Relayed("127.0.0.2", "127.0.0.1", port));
  EXPECT_FALSE(Relayed("127.0.0.1", "127.0.0.1", port));
  open.Send("two");
  EXPECT_EQ(open.Receive(3), "two") << "an open connection keeps going";

  dir.Write("access", {"deny 127.0.0.2", "allow 127.0.0.1/8"});
  kestrod->Signal(SIGHUP);
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& line : kestrod->StderrLines()) {
      if (line == "kestrod: " + rules +
                      ":2: 127.0.0.1/8 has bits set beyond its prefix; the network is "
                      "127.0.0.0/8") {
        return true;
      }
    }
    return false;
  }));
  EXPECT_FALSE(Relayed("127.0.0.1", "127.0.0.1", port)) << "the old rules hold";
  EXPECT_TRUE(Relayed("127.0.0.2", "127.0.0.1", port));
  open.ShutdownSend();
  EXPECT_TRUE(open.ReadUntilClosed());
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

// Refused clients are closed on the accepting thread: a flood of them
// takes no thread, leaves nothing open and holds no place under
// --max-connections, and the remote never hears of them.
TEST_F(KestrodAccessTest, AFloodOfRefusedClientsLeavesNothingBehind) {
  auto remote = MakeEchoServer();
  const int port = UnusedPort();
  auto kestrod =
      Start({Row(port, remote->Port())}, {"--deny", "127.0.0.2", "--max-connections", "1"});
  for (int round = 0; round < 10; ++round) {
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 50; ++i) {
      flood.push_back(std::make_unique<RawClient>("127.0.0.1", port, "127.0.0.2"));
    }
    for (auto& client : flood) EXPECT_TRUE(client->ReadUntilClosed());
  }
  EXPECT_EQ(remote->Accepted(), 0);
  EXPECT_TRUE(Relayed("127.0.0.1", "127.0.0.1", port)) << "the one place is free";
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

// A row with local port 0 listens on ports the system picks, one per
// family. Global rules apply to it as to every listener, and a port rule
// matches the port it was given.
TEST_F(KestrodAccessTest, RulesApplyToARowWhosePortTheSystemPicks) {
  auto remote = MakeEchoServer();
  const int fixed = UnusedPort();
  const std::string rules = dir.Write("access", {"deny 127.0.0.3", "deny ::1"});
  auto kestrod =
      Start({"0||" + std::to_string(remote->Port()) + "|127.0.0.1", Row(fixed, remote->Port())},
            {"--access", rules});
  ASSERT_EQ(ready, "ready: 2 mappings active, 0 failed");
  std::set<int> v4 = ListeningPorts(kestrod->Pid(), "tcp");
  v4.erase(fixed);
  ASSERT_EQ(v4.size(), 1u);
  const int picked = *v4.begin();
  dir.Write("access",
            {"deny 127.0.0.3", "deny ::1", "deny " + std::to_string(picked) + "@127.0.0.2"});
  kestrod->Signal(SIGHUP);
  ASSERT_TRUE(kestrod->WaitForLine("ready:"));
  const struct {
    std::string from;
    int port;
    bool relayed;
  } cases[] = {
      {"127.0.0.1", picked, true},  {"127.0.0.3", picked, false},  // the global deny
      {"127.0.0.2", picked, false},                                // the picked port's rule
      {"127.0.0.2", fixed, true},   {"127.0.0.3", fixed, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Relayed(c.from, "127.0.0.1", c.port), c.relayed)
        << c.from << " on " << (c.port == fixed ? "the fixed port" : "the picked port");
  }
  if (HasIPv6Loopback()) {
    std::set<int> v6 = ListeningPorts(kestrod->Pid(), "tcp6");
    v6.erase(fixed);
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_FALSE(Relayed("::1", "::1", *v6.begin())) << "the global IPv6 deny";
  }
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

// --check reads the rules as a start would: a malformed rule on the
// command line ends it with 2, a wrong line in the access file with 1.
TEST_F(KestrodAccessTest, CheckValidatesTheRules) {
  WriteConfig({Row(UnusedPort(), 80)}, "0|No|0|");
  const std::string good = dir.Write("good", {"allow 10.0.0.0/8", "deny 22@10.0.0.9"});
  const std::string bad = dir.Write("bad", {"allow 10.0.0.0/8", "", "deny 22@10.0.0.0/33"});
  const struct {
    std::vector<std::string> options;
    int code;
    std::vector<std::string> out;
    std::string err;
  } cases[] = {
      {{"--allow", "192.0.2.0/24", "--access", good},
       0,
       {"check: 1 mapping, 0 failed", "check: 3 access rules"},
       ""},
      {{"--access", bad},
       1,
       {"check: 1 mapping, 0 failed"},
       "kestrod: " + bad + ":3: '/33' is not a prefix length from 0 to 32"},
      {{"--access", dir.Path() + "/none"},
       1,
       {"check: 1 mapping, 0 failed"},
       "kestrod: cannot read " + dir.Path() + "/none: No such file or directory"},
      {{"--deny", "22@10.0.0.0/33"},
       2,
       {},
       "kestrod: option '--deny 22@10.0.0.0/33': '/33' is not a prefix length from 0 to 32"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {KESTROD_PATH, "--check", "--config", config};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    ChildProcess check(argv);
    EXPECT_EQ(check.Wait(), c.code) << c.err;
    EXPECT_EQ(check.StdoutLines(), c.out) << c.err;
    const auto errors = check.StderrLines();
    EXPECT_EQ(errors.empty() ? "" : errors.front(), c.err);
  }
}

}  // namespace
}  // namespace kestro::testing
