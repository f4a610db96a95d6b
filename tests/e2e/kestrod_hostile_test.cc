// End-to-end tests of kestrod under hostile or careless input: mappings
// that point at kestrod itself, files rewritten while it reloads, files
// that are not files, descriptors that run short and standard streams that
// are closed. Real processes and sockets on loopback, bounded by deadlines.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/kestrod_fixture.h"
#include "tests/e2e/kestrod_process.h"
#include "tests/support/peers.h"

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

}  // namespace
}  // namespace kestro::testing
