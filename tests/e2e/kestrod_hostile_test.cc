// End-to-end tests of kestrod under hostile or careless input: mappings
// that point at kestrod itself, files rewritten while it reloads, files
// that are not files, descriptors that run short and standard streams that
// are closed. Real processes and sockets on loopback, bounded by deadlines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kestrod_fixture.h"
#include "tests/e2e/kestrod_process.h"
#include "tests/support/peers.h"
#include "tests/support/test_host.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

std::string Row(int localPort, int remotePort, const std::string& host = "127.0.0.1") {
  return std::to_string(localPort) + "||" + std::to_string(remotePort) + "|" + host;
}

const std::string kLoops =
    " not started: its remote side is a port this program listens on, so every connection "
    "would come back to it";

class KestrodHostileTest : public KestrodFixture {
 protected:
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& rows,
                                      const std::vector<std::string>& options = {},
                                      const std::string& rangeLine = "0|No|0|") {
    WriteConfig(rows, rangeLine);
    std::vector<std::string> argv = {KESTROD_PATH};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--config", config});
    return Launch(argv);
  }

  // Whether a client from `from` is relayed to the echoing remote behind
  // `port`, or closed unanswered.
  static bool Relayed(const std::string& from, int port) {
    RawClient client("127.0.0.1", port, from);
    EXPECT_TRUE(client.Connected()) << from;
    client.Send("ping");
    return client.Receive(4) == "ping";
  }

  static bool HasLine(ChildProcess& process, const std::string& wanted) {
    return Eventually([&] {
      for (const std::string& line : process.StderrLines()) {
        if (line == wanted) return true;
      }
      return false;
    });
  }
};

// A row onto kestrod's own listener, two rows onto each other and a range
// onto this machine would each turn one client into an endless storm of
// connections. They fail at the start, at a reload and in --check alike,
// named, and the other mappings serve.
TEST_F(KestrodHostileTest, MappingsOntoItsOwnListenersAreRefusedEverywhere) {
  auto echo = MakeEchoServer();
  const int base = FreePortRange(5);
  const std::vector<std::string> rows = {Row(base, base), Row(base + 1, base + 2),
                                         Row(base + 2, base + 1, "localhost"),
                                         Row(base + 3, echo->Port())};
  const std::string range =
      std::to_string(base + 4) + "|Yes|" + std::to_string(base + 5) + "|127.0.0.1";
  const std::vector<std::string> expected = {
      "Error: Mapping " + std::to_string(base) + " -> 127.0.0.1:" + std::to_string(base) + kLoops,
      "Error: Mapping " + std::to_string(base + 1) + " -> 127.0.0.1:" + std::to_string(base + 2) +
          kLoops,
      "Error: Mapping " + std::to_string(base + 2) + " -> localhost:" + std::to_string(base + 1) +
          kLoops,
      "Error: Port range " + std::to_string(base + 4) + "-" + std::to_string(base + 5) +
          " -> 127.0.0.1 not started: its ports listen on every address of this machine, so "
          "every connection would come back to them"};
  {
    WriteConfig(rows, range);
    ChildProcess check({KESTROD_PATH, "--check", "--config", config});
    EXPECT_EQ(check.Wait(), 1);
    EXPECT_EQ(check.StderrLines(), expected);
    EXPECT_EQ(check.StdoutLines(), std::vector<std::string>{"check: 1 mapping, 5 failed"});
  }
  auto kestrod = Start(rows, {"-v"}, range);
  EXPECT_EQ(ready, "ready: 1 mapping active, 5 failed");
  EXPECT_TRUE(Eventually([&] { return kestrod->StderrLines().size() >= expected.size(); }));
  EXPECT_EQ(kestrod->StderrLines(), expected);
  for (const int port : {base, base + 1, base + 2, base + 4, base + 5}) {
    EXPECT_FALSE(RawClient(port).Connected()) << port << " does not listen";
  }
  {
    RawClient client(base + 3);
    client.Send("served");
    EXPECT_EQ(client.Receive(6), "served");
  }

  // A reload that points the good row at itself stops it.
  dir.Write("Kestro.cfg", {"0|No|0|", Row(base + 3, base + 3, "0.0.0.0")});
  kestrod->Signal(SIGHUP);
  EXPECT_EQ(kestrod->WaitForLine("ready:").value_or(""), "ready: 0 mappings active, 1 failed");
  EXPECT_TRUE(HasLine(*kestrod, "Error: Mapping " + std::to_string(base + 3) +
                                    " -> 0.0.0.0:" + std::to_string(base + 3) + kLoops));
  EXPECT_FALSE(RawClient(base + 3).Connected());
  Stop(*kestrod);
}

// An access file that is not a regular file (a device without end, a FIFO
// that no one writes) or is too large to hold changes nothing at a reload:
// the reason is said, the old rules hold and the program goes on, and ends
// on SIGTERM as always.
TEST_F(KestrodHostileTest, AnAccessFileThatCannotBeHeldChangesNothing) {
  auto echo = MakeEchoServer();
  const int port = UnusedPort();
  const std::string rules = dir.Write("access", {"deny 127.0.0.2"});
  auto kestrod = Start({Row(port, echo->Port())}, {"--access", rules});
  ASSERT_FALSE(Relayed("127.0.0.2", port));
  const auto replace = [&](const std::function<void()>& make) {
    std::remove(rules.c_str());
    make();
  };
  const struct {
    std::string what;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"a device", [&] { ASSERT_EQ(::symlink("/dev/zero", rules.c_str()), 0); },
       "not a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(rules.c_str(), 0600), 0); }, "not a regular file"},
      {"a large file",
       [&] {
         std::string comments;
         while (comments.size() <= (1u << 20)) comments += "# a comment line of some length\n";
         dir.Write("access", {comments});
       },
       "larger than the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    replace(c.make);
    kestrod->Signal(SIGHUP);
    EXPECT_TRUE(HasLine(*kestrod, "kestrod: cannot read " + rules + ": " + c.why)) << c.what;
    EXPECT_FALSE(Relayed("127.0.0.2", port)) << c.what << ": the old rules hold";
    EXPECT_TRUE(Relayed("127.0.0.1", port)) << c.what;
  }
  Stop(*kestrod);
}

// Files rewritten in place while a reload reads them (cut short, then
// completed a moment later) are read once complete: the reload never
// applies half of the rows, nor an empty access file that lets every
// client in.
TEST_F(KestrodHostileTest, FilesRewrittenInPlaceAtAReloadAreReadWhole) {
  auto echo = MakeEchoServer();
  constexpr int kRows = 100;
  const int base = FreePortRange(kRows);
  std::vector<std::string> rows;
  std::string settings = "0|No|0|\r\n";
  for (int i = 0; i < kRows; ++i) {
    rows.push_back(Row(base + i, echo->Port()));
    settings += rows.back() + "\r\n";
  }
  const std::string rules = dir.Write("access", {"deny 127.0.0.2"});
  auto kestrod = Start(rows, {"--access", rules});
  ASSERT_EQ(ready, "ready: 100 mappings active, 0 failed");
  const std::string denial = "deny 127.0.0.2\n";
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int settingsFile = ::open(config.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const int rulesFile = ::open(rules.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(settingsFile, 0);
    ASSERT_GE(rulesFile, 0);
    const std::size_t half = settings.size() / 2;
    ASSERT_EQ(::write(settingsFile, settings.data(), half), static_cast<ssize_t>(half));
    kestrod->Signal(SIGHUP);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::write(settingsFile, settings.data() + half, settings.size() - half),
              static_cast<ssize_t>(settings.size() - half));
    ASSERT_EQ(::write(rulesFile, denial.data(), denial.size()),
              static_cast<ssize_t>(denial.size()));
    ::close(settingsFile);
    ::close(rulesFile);
    EXPECT_EQ(kestrod->WaitForLine("ready:").value_or(""), "ready: 100 mappings active, 0 failed");
    EXPECT_FALSE(Relayed("127.0.0.2", base + kRows - 1));
  }
  EXPECT_EQ(echo->Accepted(), 0);
  Stop(*kestrod);
}

// Under a low descriptor limit, mappings start only while a reserve stays
// free for their connections; the rest fail, each named by its port. The
// started ones serve. With every descriptor taken a reload fails with the
// system's reason, and once they are back a reload works.
TEST_F(KestrodHostileTest, DescriptorsRunningShortAreReservedNamedAndComeBack) {
  auto echo = MakeEchoServer();
  constexpr int kRows = 40;
  const int base = FreePortRange(kRows);
  std::vector<std::string> rows;
  for (int i = 0; i < kRows; ++i) rows.push_back(Row(base + i, echo->Port()));
  WriteConfig(rows, "0|No|0|");
  auto kestrod = Launch({"/usr/bin/prlimit", "--nofile=128:128", KESTROD_PATH, "--config", config});
  int active = 0;
  int failed = 0;
  ASSERT_EQ(std::sscanf(ready.c_str(), "ready: %d mappings active, %d failed", &active, &failed), 2)
      << ready;
  EXPECT_GT(active, 0);
  EXPECT_EQ(active + failed, kRows);
  EXPECT_GT(failed, 0) << "40 mappings do not fit under 128 descriptors with the reserve";
  EXPECT_TRUE(Eventually([&] { return kestrod->StderrLines().size() == std::size_t(failed); }));
  const std::vector<std::string> errors = kestrod->StderrLines();
  for (int i = 0; i < failed && i < static_cast<int>(errors.size()); ++i) {
    EXPECT_EQ(errors[i].rfind(
                  "Error: Mapping " + std::to_string(base + active + i) + " not started: ", 0),
              0u)
        << errors[i];
  }
  {
    RawClient client(base + active - 1);
    client.Send("served");
    EXPECT_EQ(client.Receive(6), "served");
  }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime opens descriptors of its own (a pipe to test
  // whether memory can be read), and without them reports faults that are
  // not there.
  Stop(*kestrod);
  GTEST_SKIP() << "the rest takes every descriptor, which a sanitizer's runtime needs";
#endif
  // Every descriptor taken: the limit lowered below every number free now
  // (it bounds descriptor numbers, and the standard streams hold 0 to 2).
  const std::string pid = std::to_string(kestrod->Pid());
  ASSERT_EQ(RunCommand({"prlimit", "--pid", pid, "--nofile=3:128"}), 0);
  kestrod->Signal(SIGHUP);
  EXPECT_TRUE(HasLine(*kestrod, "kestrod: cannot read " + config + ": Too many open files"));
  ASSERT_EQ(RunCommand({"prlimit", "--pid", pid, "--nofile=128:128"}), 0);
  kestrod->Signal(SIGHUP);
  EXPECT_EQ(kestrod->WaitForLine("ready:").value_or(""), ready);
  Stop(*kestrod);
}

// Started with standard input, output or error closed, kestrod runs as
// with them open: what would go to a closed one goes nowhere.
TEST_F(KestrodHostileTest, StartsAndServesWithAStandardStreamClosed) {
  auto echo = MakeEchoServer();
  const int port = UnusedPort();
  WriteConfig({Row(port, echo->Port())}, "0|No|0|");
  const struct {
    std::string closing;
    bool readyLine;
  } cases[] = {{">&-", false}, {"2>&-", true}, {"<&-", true}, {">&- 2>&- <&-", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closing);
    ChildProcess kestrod(
        {"/bin/sh", "-c", "exec \"$0\" -v --config \"$1\" " + c.closing, KESTROD_PATH, config});
    if (c.readyLine) {
      EXPECT_EQ(kestrod.WaitForLine("ready:").value_or(""), "ready: 1 mapping active, 0 failed");
    }
    EXPECT_TRUE(Eventually([&] {
      RawClient client(port);
      if (!client.Connected()) return false;  // not listening yet
      client.Send("up");
      return client.Receive(2) == "up";
    }));
    kestrod.Signal(SIGTERM);
    EXPECT_EQ(kestrod.Wait(), 0);
    if (c.closing.find("2>&-") == std::string::npos) {
      for (const std::string& line : kestrod.StderrLines()) {
        EXPECT_EQ(line.rfind("kestrod:", 0), std::string::npos) << line;
      }
    }
  }
}

// A NUL byte in the settings file or the access file is an error naming
// its line, in --check and at a reload, which then changes nothing.
TEST_F(KestrodHostileTest, ANulInEitherFileIsNamedAndChangesNothing) {
  auto echo = MakeEchoServer();
  const int port = UnusedPort();
  const std::string rules = dir.Write("access", {"deny 127.0.0.2"});
  auto kestrod =
      Start({Row(port, echo->Port()), Row(UnusedPort(), echo->Port())}, {"--access", rules});
  const std::string nulRow = std::string("1\0", 2) + "||1|127.0.0.1";
  dir.Write("Kestro.cfg", {"0|No|0|", Row(port, echo->Port()), nulRow});
  const std::string settingsFault = "kestrod: " + config +
                                    ":3: a NUL byte, which a settings file "
                                    "never holds";
  kestrod->Signal(SIGHUP);
  EXPECT_TRUE(HasLine(*kestrod, settingsFault));
  dir.Write("Kestro.cfg", {"0|No|0|", Row(port, echo->Port())});
  dir.Write("access", {"# rules", std::string("allow 0.0.0.0\0x/0", 17)});
  const std::string accessFault = "kestrod: " + rules + ":2: a NUL byte, which no rule holds";
  kestrod->Signal(SIGHUP);
  EXPECT_TRUE(HasLine(*kestrod, accessFault));
  EXPECT_FALSE(Relayed("127.0.0.2", port)) << "the old rules hold";
  EXPECT_TRUE(Relayed("127.0.0.1", port));
  {
    ChildProcess check({KESTROD_PATH, "--check", "--access", rules, "--config", config});
    EXPECT_EQ(check.Wait(), 1);
    EXPECT_EQ(check.StderrLines(), std::vector<std::string>{accessFault});
  }
  Stop(*kestrod);
}

}  // namespace
}  // namespace kestro::testing
