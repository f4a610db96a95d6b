// End-to-end tests of kestrod: a real process, real sockets on 127.0.0.1
// (and on a test host of our own for the port range), bounded by deadlines.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kestrod_fixture.h"
#include "tests/e2e/kestrod_process.h"
#include "tests/e2e/manager_socket.h"
#include "tests/support/echo_clients.h"
#include "tests/support/peers.h"
#include "tests/support/test_host.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

std::uint64_t Fnv1a(const std::string& bytes) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

const std::string kUsage =
    "usage: kestrod [-h] [--version] [-c FILE] [-t] [-v] [--keepalive SECONDS] "
    "[--max-connections N] [--connect-timeout SECONDS] [--allow RULE] [--deny RULE] "
    "[--access FILE] [--metrics ADDRESS:PORT]"
    " [--proxy-protocol VERSION@PORTS] [--udp PORTS] [--udp-only PORTS]"
    " [--udp-timeout SECONDS] [--udp-sessions N]";

std::string Row(int localPort, int remotePort, const std::string& host = "127.0.0.1") {
  return std::to_string(localPort) + "||" + std::to_string(remotePort) + "|" + host;
}

class KestrodTest : public KestrodFixture {
 protected:
  // Starts kestrod on a settings file of `rows` (after `rangeLine`) and
  // waits for its ready line. `options` come before --config on the
  // command line.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& rows,
                                      const std::string& rangeLine = "0|No|0|",
                                      const std::vector<std::string>& options = {}) {
    WriteConfig(rows, rangeLine);
    std::vector<std::string> argv = {KESTROD_PATH};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--config");
    argv.push_back(config);
    return Launch(argv);
  }
};

TEST_F(KestrodTest, ReportsRowFailuresReadyReloadsAndStops) {
  auto echo = MakeEchoServer();
  const int port = UnusedPort();
  const int busy = UnusedPort();
  auto kestrod = Start({Row(port, echo->Port()), "abc||1|127.0.0.1", Row(busy, echo->Port()),
                        Row(busy, echo->Port()), "1|x|2"});
  EXPECT_EQ(ready, "ready: 2 mappings active, 3 failed");
  // stderr is read on a thread of its own and may trail stdout a little.
  EXPECT_TRUE(Eventually([&] { return kestrod->StderrLines().size() >= 3; }));
  EXPECT_EQ(kestrod->StderrLines(),
            (std::vector<std::string>{
                "Error: 'abc' is not a valid integer value",
                "Error: Could not bind socket. Address and port are already in use.",
                "Error: List index out of bounds (2)"}));
  {
    RawClient client(port);
    client.Send("hello");
    EXPECT_EQ(client.Receive(5), "hello");
  }

  const int added = UnusedPort();
  dir.Write("Kestro.cfg", {"0|No|0|", Row(port, echo->Port()), Row(added, echo->Port())});
  kestrod->Signal(SIGHUP);
  EXPECT_EQ(kestrod->WaitForLine("ready:").value_or(""), "ready: 2 mappings active, 0 failed");
  {
    RawClient client(added);
    client.Send("again");
    EXPECT_EQ(client.Receive(5), "again");
  }

  // A file that cannot be loaded leaves the running mappings alone.
  dir.Write("Kestro.cfg", {});
  kestrod->Signal(SIGHUP);
  EXPECT_TRUE(Eventually([&] { return kestrod->StderrLines().size() == 4; }));
  RawClient still(added);
  still.Send("up");
  EXPECT_EQ(still.Receive(2), "up");

  Stop(*kestrod);
  EXPECT_EQ(kestrod->StdoutLines().size(), 2u) << "nothing else is printed";
}

TEST_F(KestrodTest, MissingOrBrokenFileOrBadArgumentsEndAtOnce) {
  {
    ChildProcess missing({KESTROD_PATH, "--config", dir.Path() + "/nothing.cfg"});
    EXPECT_EQ(missing.Wait(), 1);
    const auto errors = missing.StderrLines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(dir.Path() + "/nothing.cfg"), std::string::npos);
  }
  {
    const std::string empty = dir.Write("empty.cfg", {});
    ChildProcess broken({KESTROD_PATH, "--config", empty});
    EXPECT_EQ(broken.Wait(), 1);
    EXPECT_EQ(broken.StderrLines(),
              (std::vector<std::string>{"kestrod: " + empty + ": Failed to load the settings!"}));
    EXPECT_TRUE(broken.StdoutLines().empty());
  }
  {
    ChildProcess wrong({KESTROD_PATH, "--frobnicate"});
    EXPECT_EQ(wrong.Wait(), 2);
    EXPECT_EQ(wrong.StderrLines(),
              (std::vector<std::string>{"kestrod: unknown option '--frobnicate'", kUsage}));
    EXPECT_TRUE(wrong.StdoutLines().empty());
  }
}

TEST_F(KestrodTest, HelpAndVersionPrintAndEnd) {
  {
    ChildProcess version({KESTROD_PATH, "--version"});
    EXPECT_EQ(version.Wait(), 0);
    EXPECT_EQ(version.StdoutLines(), std::vector<std::string>{"kestrod 1.2"});
  }
  for (const char* option : {"-h", "--help"}) {
    ChildProcess help({KESTROD_PATH, option, "--config", dir.Path() + "/nothing.cfg"});
    EXPECT_EQ(help.Wait(), 0) << option;
    const auto lines = help.StdoutLines();
    ASSERT_FALSE(lines.empty()) << option;
    EXPECT_EQ(lines[0], kUsage);
    EXPECT_TRUE(help.StderrLines().empty()) << option;
  }
}

// --check reports what a start would report for the rows and the range, and
// binds nothing: a row whose port is taken passes, since only a bind would
// find that out.
TEST_F(KestrodTest, CheckReportsEveryRowFaultWithoutBinding) {
  const int free = UnusedPort();
  auto holder = ScriptedServer([](int) {});
  const std::string good =
      dir.Write("good.cfg", {"100|Yes|349|192.0.2.1", Row(free, 80), Row(holder.Port(), 80)});
  {
    ChildProcess check({KESTROD_PATH, "--check", "--config", good});
    EXPECT_EQ(check.Wait(), 0);
    EXPECT_EQ(check.StdoutLines(), std::vector<std::string>{"check: 252 mappings, 0 failed"});
    EXPECT_TRUE(check.StderrLines().empty());
  }
  const std::string bad = dir.Write("bad.cfg", {"100|Yes|350|127.0.0.1", "abc||1|127.0.0.1",
                                                "70000||1|h", "1||x|h", "1|x|2", Row(free, 80)});
  {
    ChildProcess check({KESTROD_PATH, "-t", "-c", bad});
    EXPECT_EQ(check.Wait(), 1);
    EXPECT_EQ(check.StderrLines(),
              (std::vector<std::string>{
                  "Error: 'abc' is not a valid integer value",
                  "Error: '70000' is not a valid port number",
                  "Error: 'x' is not a valid integer value", "Error: List index out of bounds (2)",
                  "Error: Port range can have only 250 ports at maximum for memory/resource "
                  "reasons."}));
    EXPECT_EQ(check.StdoutLines(), std::vector<std::string>{"check: 1 mapping, 5 failed"});
  }
  {
    ChildProcess missing({KESTROD_PATH, "--check", "--config", dir.Path() + "/nothing.cfg"});
    EXPECT_EQ(missing.Wait(), 1);
  }
}

// A socket error without a text of its own (a name that cannot be looked
// up) is printed without a trailing blank. The name is refused by the
// resolver itself, so no lookup leaves this machine.
TEST_F(KestrodTest, ASocketErrorWithoutTextHasNoTrailingBlank) {
  auto kestrod = Start({std::to_string(UnusedPort()) + "|no such host|80|127.0.0.1"});
  EXPECT_EQ(ready, "ready: 0 mappings active, 1 failed");
  EXPECT_TRUE(Eventually([&] { return !kestrod->StderrLines().empty(); }));
  EXPECT_EQ(kestrod->StderrLines(), std::vector<std::string>{"Error: Socket Error # 11001"});
  Stop(*kestrod);
}

// Under a service manager kestrod reports ready with its status, reloading
// and ready again around SIGHUP, and stopping on SIGTERM, in that order.
// The manager's socket is the test's own.
TEST_F(KestrodTest, TellsTheServiceManagerReadyReloadingAndStopping) {
  const ManagerSocket manager(dir.Path() + "/notify");
  const auto next = [&manager] { return manager.Next(); };
  const auto monotonicUsec = [] {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  };

  const int busy = UnusedPort();
  auto holder = ScriptedServer([](int) {});
  config = dir.Write("Kestro.cfg", {"0|No|0|", Row(busy, 1), Row(holder.Port(), 1)});
  ChildProcess kestrod({KESTROD_PATH, "--config", config}, {manager.Environment()});
  EXPECT_EQ(next(),
            "READY=1\nSTATUS=1 mapping active, 1 failed; 0 connections open, 0 served, 0 refused");

  const long long before = monotonicUsec();
  kestrod.Signal(SIGHUP);
  const std::string reloading = next();
  const long long after = monotonicUsec();
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_EQ(reloading.rfind(prefix, 0), 0u) << reloading;
  const long long stamp = std::stoll(reloading.substr(prefix.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(next(),
            "READY=1\nSTATUS=1 mapping active, 1 failed; 0 connections open, 0 served, 0 refused");

  kestrod.Signal(SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1");
  EXPECT_EQ(kestrod.Wait(), 0);
}

// --verbose: every event of a connection is one stderr line. (Without it
// nothing is logged: the first test checks stderr line by line.)
TEST_F(KestrodTest, VerboseLogsEachConnection) {
  auto echo = MakeEchoServer();
  const int port = UnusedPort();
  config = dir.Write("Kestro.cfg", {"0|No|0|", Row(port, echo->Port())});
  ChildProcess kestrod({KESTROD_PATH, "--verbose", "--config", config});
  ASSERT_TRUE(kestrod.WaitForLine("ready:", 120s));
  {
    RawClient client(port);
    client.Send("ping");
    EXPECT_EQ(client.Receive(4), "ping");
  }
  ASSERT_TRUE(Eventually([&] { return kestrod.StderrLines().size() >= 3; }));
  const auto lines = kestrod.StderrLines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string mapping =
      " on " + std::to_string(port) + " -> 127.0.0.1:" + std::to_string(echo->Port());
  EXPECT_EQ(lines[0].rfind("accepted: 127.0.0.1:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(mapping), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("connected: 127.0.0.1:", 0), 0u) << lines[1];
  EXPECT_NE(lines[2].find(mapping + ": 4 bytes from the client, 4 bytes to the client, "),
            std::string::npos)
      << lines[2];
  kestrod.Signal(SIGTERM);
  EXPECT_EQ(kestrod.Wait(), 0);
}

// True once `port` relays to the echo server.
bool Echoes(int port) {
  RawClient client(port, 1000);
  if (!client.Connected()) return false;
  client.Send("?");
  return client.Receive(1) == "?";
}

// --verbose into a pipe that nobody reads (`kestrod -v 2>&1 | less`, the
// pager paused): the log holds up no connection, a reload still ends, and
// SIGTERM still ends kestrod, giving up on the lines the pipe does not take.
TEST_F(KestrodTest, VerboseOutputIntoAnUnreadPipeHoldsUpNoConnectionReloadOrEnd) {
  auto echo = MakeEchoServer();
  const int port = UnusedPort();
  config = dir.Write("Kestro.cfg", {"0|No|0|", Row(port, echo->Port())});
  ChildProcess kestrod({KESTROD_PATH, "--verbose", "--config", config}, {},
                       ChildProcess::Output::AllUnread);
  ASSERT_TRUE(Eventually([&] { return Echoes(port); }, 120s)) << "kestrod never served";
  // Three lines each: many times what the pipe holds.
  constexpr int kConnections = 2000;
  for (int i = 0; i < kConnections; ++i) {
    RawClient client(port);
    const std::string message = "<" + std::to_string(i) + ">";
    client.Send(message);
    ASSERT_EQ(client.Receive(message.size()), message) << "connection " << i;
  }

  // A reload with a failing row: its status line and the row error go to
  // the full pipe too.
  kestrod.FillUnreadOutput();
  const int moved = UnusedPort();
  dir.Write("Kestro.cfg", {"0|No|0|", Row(moved, echo->Port()), "abc||1|127.0.0.1"});
  kestrod.Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return Echoes(moved); })) << "the reload never took effect";

  kestrod.Signal(SIGTERM);
  EXPECT_EQ(kestrod.Wait(), 0);
}

// `kestrod -v 2>log.txt >/dev/null`: outputs that cannot be waited on take
// every line at once, the row error and the connection log in order.
TEST_F(KestrodTest, VerboseIntoARegularFileWithStdoutDiscarded) {
  auto echo = MakeEchoServer();
  const int port = UnusedPort();
  config = dir.Write("Kestro.cfg", {"0|No|0|", "abc||1|127.0.0.1", Row(port, echo->Port())});
  const std::string log = dir.Path() + "/log.txt";
  ChildProcess kestrod({"/bin/sh", "-c",
                        std::string("exec '") + KESTROD_PATH + "' --verbose --config '" + config +
                            "' 2>'" + log + "' >/dev/null"});
  ASSERT_TRUE(Eventually([&] { return Echoes(port); }, 120s)) << "kestrod never served";
  kestrod.Signal(SIGTERM);
  EXPECT_EQ(kestrod.Wait(120s), 0);
  std::ifstream file(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Error: 'abc' is not a valid integer value");
  EXPECT_EQ(lines[1].rfind("accepted: 127.0.0.1:", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("connected: 127.0.0.1:", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("closed: 127.0.0.1:", 0), 0u) << lines[3];
}

TEST_F(KestrodTest, RelaysSeveralMegabytesEachWayAtOnceByteExact) {
  auto echo = MakeEchoServer();
  const int port = UnusedPort();
  auto kestrod = Start({Row(port, echo->Port())});
  {
    RawClient client(port);
    std::mt19937 random(7);
    std::string payload(6 << 20, '\0');
    for (char& c : payload) c = static_cast<char>(random());
    auto reader = std::async(std::launch::async, [&] { return client.Receive(payload.size()); });
    for (std::size_t at = 0; at < payload.size();) {
      const std::size_t size = std::min<std::size_t>(1 + random() % 100000, payload.size() - at);
      client.Send(payload.substr(at, size));
      at += size;
    }
    const std::string echoed = reader.get();
    EXPECT_EQ(echoed.size(), payload.size());
    EXPECT_EQ(Fnv1a(echoed), Fnv1a(payload));
  }
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

// The remote's accept queue is full, so the mapper's connect hangs in SYN
// retries while the client already sends.
TEST_F(KestrodTest, DataSentBeforeTheRemoteIsUpArrivesInOrder) {
  const int remote = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(remote, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(remote, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(remote, reinterpret_cast<sockaddr*>(&address), &length);
  auto filler = std::make_unique<RawClient>(ntohs(address.sin_port));

  const int port = UnusedPort();
  auto kestrod = Start({Row(port, ntohs(address.sin_port))});
  {
    RawClient client(port);
    client.Send("first,");
    client.Send("second,");
    client.Send("third");
    std::this_thread::sleep_for(200ms);           // the order holds with or without this pause
    ::close(::accept(remote, nullptr, nullptr));  // the filler leaves the queue
    filler.reset();
    const int relayed = ::accept(remote, nullptr, nullptr);
    ASSERT_GE(relayed, 0);
    std::string got;
    char chunk[64];
    while (got.size() < 18) {
      pollfd wait{relayed, POLLIN, 0};
      ASSERT_EQ(::poll(&wait, 1, 20000), 1);
      const ssize_t n = ::recv(relayed, chunk, sizeof chunk, 0);
      ASSERT_GT(n, 0);
      got.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "first,second,third");
    ::close(relayed);
    EXPECT_TRUE(client.ReadUntilClosed());
  }
  ::close(remote);
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

TEST_F(KestrodTest, RemoteClosingRightAfterSendingDeliversAllThenCloses) {
  std::string payload(2 << 20, 'r');
  payload.back() = '!';
  ScriptedServer remote(
      [&payload](int fd) { ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL); });
  const int port = UnusedPort();
  auto kestrod = Start({Row(port, remote.Port())});
  {
    RawClient client(port);
    std::string got;
    EXPECT_TRUE(client.ReadUntilClosed(&got));
    EXPECT_EQ(Fnv1a(got), Fnv1a(payload)) << got.size() << " of " << payload.size() << " bytes";
  }
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

TEST_F(KestrodTest, RefusedRemoteClosesTheConnectionAndTheMapperKeepsServing) {
  const int port = UnusedPort();
  auto kestrod = Start({Row(port, UnusedPort())});
  for (int i = 0; i < 3; ++i) {
    RawClient client(port);
    ASSERT_TRUE(client.Connected()) << "accepted";
    EXPECT_TRUE(client.ReadUntilClosed()) << "then closed";
  }
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

TEST_F(KestrodTest, ResetOnEitherSideClosesBoth) {
  std::atomic<int> ended{0};
  std::atomic<bool> resetRemote{false};
  ScriptedServer remote([&](int fd) {
    char byte;
    if (resetRemote) {
      ::recv(fd, &byte, 1, 0);
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
      while (::recv(fd, &byte, 1, 0) > 0) {
      }
    }
    ++ended;
  });
  const int port = UnusedPort();
  auto kestrod = Start({Row(port, remote.Port())});
  {
    RawClient client(port);
    client.Send("x");
    ASSERT_TRUE(Eventually([&] { return remote.Accepted() == 1; }));
    client.Reset();
    EXPECT_TRUE(Eventually([&] { return ended == 1; })) << "the remote side was not closed";
  }
  resetRemote = true;
  {
    RawClient client(port);
    client.Send("x");
    EXPECT_TRUE(client.ReadUntilClosed()) << "the local side was not closed";
  }
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

// Each connection is relayed by the loops once it goes quiet, and its peer
// thread is free: 500 idle connections hold no more threads than the
// loops (one per core) besides what kestrod held when it became ready; the
// followers, the park and the pool end after their idle time.
TEST_F(KestrodTest, FiveHundredSimultaneousConnectionsHoldNoThreadEach) {
  auto echo = MakeEchoServer();
  const int port = UnusedPort();
  auto kestrod = Start({Row(port, echo->Port())});
  {
    constexpr int kConnections = 500;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(clients.back()->Connected()) << "connection " << i;
    }
    for (int i = 0; i < kConnections; ++i) clients[i]->Send("<" + std::to_string(i) + ">");
    for (int i = 0; i < kConnections; ++i) {
      const std::string expected = "<" + std::to_string(i) + ">";
      ASSERT_EQ(clients[i]->Receive(expected.size()), expected) << "connection " << i;
    }
    const int loops = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_TRUE(Eventually([&] { return kestrod->ThreadCount() <= baselineThreads + loops; }))
        << kestrod->ThreadCount() << " threads for " << kConnections
        << " idle connections; ready with " << baselineThreads << ", " << loops << " loops";
    for (int i = 0; i < kConnections; ++i) {
      clients[i]->Send("again");
      ASSERT_EQ(clients[i]->Receive(5), "again") << "connection " << i << " after idling";
    }
  }
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

// A row whose remote side changed is a new mapping: the reload ends the
// old one's connections, and the port serves the new remote.
TEST_F(KestrodTest, ReloadEndsTheConnectionsOfAChangedRowAndTheNewSetServes) {
  auto echo = MakeEchoServer();
  auto other = MakeEchoServer();
  const int port = UnusedPort();
  auto kestrod = Start({Row(port, echo->Port())});
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 10; ++i) {
    open.push_back(std::make_unique<RawClient>(port));
    open.back()->Send("a");
    ASSERT_EQ(open.back()->Receive(1), "a");
  }
  dir.Write("Kestro.cfg", {"0|No|0|", Row(port, other->Port())});
  kestrod->Signal(SIGHUP);
  EXPECT_EQ(kestrod->WaitForLine("ready:").value_or(""), "ready: 1 mapping active, 0 failed");
  for (auto& client : open) EXPECT_TRUE(client->ReadUntilClosed());
  open.clear();
  RawClient fresh(port);
  fresh.Send("b");
  EXPECT_EQ(fresh.Receive(1), "b");
  EXPECT_EQ(other->Accepted(), 1);
  Stop(*kestrod);
}

// Every port of a 250-port range relays to the same port on its host. On
// one machine the remote side must live on a test host of its own, or its
// listeners would collide with the mapper's wildcard ones. A reload of the
// same file keeps every port and every connection open on it; a stop ends
// the process cleanly.
TEST_F(KestrodTest, RangeOf250PortsServesOnEveryPortAndSurvivesAReload) {
  std::string whyNot;
  auto host = TestHost::Create(&whyNot);
  if (!host) GTEST_SKIP() << whyNot;

  const int first = FreePortRange(250);
  const int last = first + 249;

  ChildProcess echo(
      host->Inside({ECHO_PATH, host->Address(), std::to_string(first), std::to_string(last)}));
  ASSERT_TRUE(echo.WaitForLine("listening", 30s)) << "the test host's echo server did not start";

  auto kestrod =
      Start({}, std::to_string(first) + "|Yes|" + std::to_string(last) + "|" + host->Address());
  EXPECT_EQ(ready, "ready: 250 mappings active, 0 failed");
  const auto serveEveryPort = [&](std::vector<std::unique_ptr<RawClient>>& open) {
    for (int port = first; port <= last; ++port) {
      open.push_back(std::make_unique<RawClient>(port));
      const std::string probe = "port " + std::to_string(port);
      open.back()->Send(probe);
      ASSERT_EQ(open.back()->Receive(probe.size()), probe) << "port " << port;
    }
  };
  std::vector<std::unique_ptr<RawClient>> open;
  serveEveryPort(open);
  serveEveryPort(open);  // two on every port

  kestrod->Signal(SIGHUP);
  EXPECT_EQ(kestrod->WaitForLine("ready:", 120s).value_or(""),
            "ready: 250 mappings active, 0 failed");
  for (std::size_t i = 0; i < open.size(); ++i) {
    const std::string probe = "still " + std::to_string(i);
    open[i]->Send(probe);
    ASSERT_EQ(open[i]->Receive(probe.size()), probe) << "connection " << i;
  }
  open.clear();
  ExpectBackToBaseline(*kestrod);

  serveEveryPort(open);
  open.clear();
  ExpectBackToBaseline(*kestrod);
  serveEveryPort(open);  // held open through the stop
  Stop(*kestrod);
}

// 200 checked transfers run through an unchanged row and an unchanged range
// while a reload adds a row, removes one and changes the remote host of a
// third. The transfers go on byte-exact; the removed row's connection ends
// and its port no longer listens; the new row serves; the changed row
// serves its new host on the same port. A file that then fails to load
// changes nothing.
TEST_F(KestrodTest, ReloadKeepsUnchangedMappingsAndTheirTransfers) {
  std::string whyNot;
  auto host = TestHost::Create(&whyNot);
  if (!host) GTEST_SKIP() << whyNot;
  const int first = FreePortRange(3);
  const int last = first + 2;
  ChildProcess hostEcho(
      host->Inside({ECHO_PATH, host->Address(), std::to_string(first), std::to_string(last)}));
  ASSERT_TRUE(hostEcho.WaitForLine("listening", 30s));

  auto echo = MakeEchoServer();
  ScriptedServer greeter([](int fd) { ::send(fd, "new host", 8, MSG_NOSIGNAL); }, "127.0.0.2");
  const int keptPort = UnusedPort();
  const int removedPort = UnusedPort();
  const int changedPort = UnusedPort();
  const int newPort = UnusedPort();
  const std::string rangeLine =
      std::to_string(first) + "|Yes|" + std::to_string(last) + "|" + host->Address();
  auto kestrod = Start(
      {Row(keptPort, echo->Port()), Row(removedPort, echo->Port()), Row(changedPort, echo->Port())},
      rangeLine, {"--verbose"});
  ASSERT_EQ(ready, "ready: 6 mappings active, 0 failed");

  constexpr int kTransfers = 200;
  constexpr int kWorkers = 8;
  constexpr std::size_t kChunk = 4096;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kTransfers; ++i) {
    const int port = i % 2 == 0 ? keptPort : first + (i / 2) % 3;
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->Connected()) << "transfer " << i;
  }
  // Each worker runs its share of the transfers round after round, each
  // chunk drawn from the transfer's own stream and checked on its way back.
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::atomic<int>> rounds(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::vector<std::mt19937> streams;
      for (int i = w; i < kTransfers; i += kWorkers) streams.emplace_back(i);
      std::string chunk(kChunk, '\0');
      while (!stop) {
        for (int i = w, k = 0; i < kTransfers; i += kWorkers, ++k) {
          for (char& c : chunk) c = static_cast<char>(streams[k]());
          clients[i]->Send(chunk);
          if (clients[i]->Receive(kChunk) != chunk) ++faults;
        }
        ++rounds[w];
      }
    });
  }
  const auto roundsNow = [&] {
    std::vector<int> now;
    for (auto& r : rounds) now.push_back(r.load());
    return now;
  };
  // Every worker is well into its transfers when the reload comes, and goes
  // on for a while after it.
  const auto allPast = [&](const std::vector<int>& mark) {
    return Eventually(
        [&] {
          for (int w = 0; w < kWorkers; ++w) {
            if (rounds[w] < mark[w] + 2) return false;
          }
          return true;
        },
        120s);
  };
  ASSERT_TRUE(allPast(std::vector<int>(kWorkers, 0)));

  RawClient removed(removedPort);
  removed.Send("r");
  ASSERT_EQ(removed.Receive(1), "r");
  RawClient changed(changedPort);
  changed.Send("c");
  ASSERT_EQ(changed.Receive(1), "c");

  dir.Write("Kestro.cfg",
            {rangeLine, Row(keptPort, echo->Port()), Row(changedPort, greeter.Port(), "127.0.0.2"),
             Row(newPort, echo->Port())});
  kestrod->Signal(SIGHUP);
  EXPECT_EQ(kestrod->WaitForLine("ready:", 120s).value_or(""), "ready: 6 mappings active, 0 failed")
      << [&] {
           std::string all;
           for (const std::string& line : kestrod->StderrLines()) all += line + "\n";
           return all;
         }();
  EXPECT_TRUE(allPast(roundsNow())) << "the transfers stalled";
  stop = true;
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(faults, 0) << "transfers through unchanged mappings lost or changed bytes";

  EXPECT_TRUE(removed.ReadUntilClosed()) << "the removed row's connection stayed open";
  EXPECT_TRUE(changed.ReadUntilClosed()) << "the changed row's old connection stayed open";
  EXPECT_FALSE(RawClient(removedPort).Connected()) << "the removed row's port still listens";
  {
    RawClient client(newPort);
    client.Send("n");
    EXPECT_EQ(client.Receive(1), "n") << "the new row does not serve";
  }
  {
    RawClient client(changedPort);
    EXPECT_EQ(client.Receive(8), "new host") << "the changed row does not serve its new host";
  }
  EXPECT_TRUE(Eventually([&] {
    const auto lines = kestrod->StderrLines();
    return std::find(lines.begin(), lines.end(), "reload: 4 kept, 2 started, 2 stopped") !=
           lines.end();
  })) << "the verbose reload line is missing";

  dir.Write("Kestro.cfg", {});
  kestrod->Signal(SIGHUP);
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& line : kestrod->StderrLines()) {
      if (line.find("Failed to load the settings!") != std::string::npos) return true;
    }
    return false;
  }));
  clients[0]->Send("after");
  EXPECT_EQ(clients[0]->Receive(5), "after") << "a file that fails to load ended a transfer";
  clients.clear();
  Stop(*kestrod);
}

// With --keepalive 1 a relayed connection whose remote host vanishes (it
// drops every packet from here on) ends within seconds, and its thread and
// descriptors are freed; a connection whose peers are alive but silent for
// far longer stays open.
TEST_F(KestrodTest, KeepaliveEndsARelayWhosePeerVanished) {
  std::string whyNot;
  auto host = TestHost::Create(&whyNot);
  if (!host) GTEST_SKIP() << whyNot;
  const int remotePort = FreePortRange(1);
  ChildProcess hostEcho(host->Inside(
      {ECHO_PATH, host->Address(), std::to_string(remotePort), std::to_string(remotePort)}));
  ASSERT_TRUE(hostEcho.WaitForLine("listening", 30s));
  auto echo = MakeEchoServer();
  const int vanishing = UnusedPort();
  const int alive = UnusedPort();
  auto kestrod = Start({Row(vanishing, remotePort, host->Address()), Row(alive, echo->Port())},
                       "0|No|0|", {"--keepalive", "1"});

  RawClient quiet(alive);
  quiet.Send("q");
  ASSERT_EQ(quiet.Receive(1), "q");
  RawClient client(vanishing, 60000);
  client.Send("x");
  ASSERT_EQ(client.Receive(1), "x");
  ASSERT_TRUE(host->Silence());
  // 1 s of silence, then 6 probes 1 s apart: about 7 s. Without keepalive
  // the relay would wait for good and this read would time out.
  EXPECT_TRUE(client.ReadUntilClosed()) << "the relay did not notice its peer had vanished";

  quiet.Send("still");
  EXPECT_EQ(quiet.Receive(5), "still") << "a silent but live connection was ended";
  // The live connection holds its two sockets and no thread of its own; it
  // keeps one relay loop running: a thread, its epoll and wake descriptors.
  EXPECT_TRUE(Eventually([&] {
    return kestrod->ThreadCount() == baselineThreads + 1 &&
           kestrod->DescriptorCount() == baselineDescriptors + 4;
  })) << "threads "
      << kestrod->ThreadCount() << " (ready: " << baselineThreads << "), descriptors "
      << kestrod->DescriptorCount() << " (ready: " << baselineDescriptors
      << "), one live connection open";
  Stop(*kestrod);
}

// --connect-timeout 1 against a host that never answers: the client is
// closed after about a second instead of the system's two minutes, and the
// log says why.
TEST_F(KestrodTest, ConnectTimeoutClosesTheClient) {
  std::string whyNot;
  auto host = TestHost::Create(&whyNot);
  if (!host) GTEST_SKIP() << whyNot;
  ASSERT_TRUE(host->Silence());
  const int port = UnusedPort();
  auto kestrod =
      Start({Row(port, 9, host->Address())}, "0|No|0|", {"--connect-timeout", "1", "-v"});
  RawClient client(port, 60000);
  ASSERT_TRUE(client.Connected());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.ReadUntilClosed());
  // Far below the system's own time-out: a bound on a hang, not a speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& line : kestrod->StderrLines()) {
      if (line.rfind("connect failed: ", 0) == 0 &&
          line.find("Connection timed out.") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << "the log does not say the connect timed out";
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

// --max-connections 10 with 30 clients: 10 are relayed, 20 wait in the
// accept queue, and as connections end the waiting ones are served in turn;
// none is refused or reset. stderr says when the limit is reached and when
// accepting resumes.
TEST_F(KestrodTest, MaxConnectionsLetsFurtherClientsWait) {
  auto echo = MakeEchoServer();
  const int port = UnusedPort();
  auto kestrod = Start({Row(port, echo->Port())}, "0|No|0|", {"--max-connections", "10"});
  constexpr int kClients = 30;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->Connected()) << "client " << i << " was refused";
    clients.back()->Send("e");
  }
  std::vector<bool> served(kClients, false);
  // Which clients come first is up to the listeners.
  const auto serve = [&](int count, std::chrono::milliseconds wait) {
    return testing::AwaitEchoes(clients, served, count, wait);
  };
  for (int wave = 1; wave <= 3; ++wave) {
    ASSERT_TRUE(serve(10 * wave, 30s)) << "wave " << wave;
    EXPECT_FALSE(serve(10 * wave + 1, 300ms)) << "more than 10 relayed at once";
    // The served ones end; their places go to the waiting ones.
    for (int i = 0; i < kClients; ++i) {
      if (served[i] && clients[i]) {
        clients[i]->ShutdownSend();
        EXPECT_TRUE(clients[i]->ReadUntilClosed()) << "client " << i;
        clients[i].reset();
      }
    }
  }
  EXPECT_TRUE(Eventually([&] {
    const auto lines = kestrod->StderrLines();
    return std::find(lines.begin(), lines.end(),
                     "kestrod: 10 connections open, the limit; new clients wait") != lines.end() &&
           !lines.empty() && lines.back() == "kestrod: accepting connections again";
  })) << "the limit lines are missing";
  ExpectBackToBaseline(*kestrod);
  Stop(*kestrod);
}

// A stderr that nobody reads (a paused terminal, a stalled journal) holds up
// no relay, no reload and no end, with or without --verbose. Two connections,
// one on each mapping, fill a limit of two, whose notice goes to that
// stderr; both relay, and once they have ended both mappings serve again. A
// reload's row error goes there too, and its ready line still comes; SIGTERM
// still ends kestrod.
TEST_F(KestrodTest, AStalledStderrHoldsUpNoRelayReloadOrEnd) {
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "with --verbose" : "without --verbose");
    auto echo = MakeEchoServer();
    const int ports[] = {UnusedPort(), UnusedPort()};
    const std::vector<std::string> rows = {"0|No|0|", Row(ports[0], echo->Port()),
                                           Row(ports[1], echo->Port())};
    config = dir.Write("Kestro.cfg", rows);
    std::vector<std::string> argv = {KESTROD_PATH, "--max-connections", "2", "--config", config};
    if (verbose) argv.push_back("--verbose");
    ChildProcess kestrod(argv, {}, ChildProcess::Output::StderrUnread);
    ASSERT_TRUE(kestrod.WaitForLine("ready:", 120s)) << "kestrod never became ready";
    kestrod.FillUnreadOutput();
    {
      RawClient first(ports[0]);
      first.Send("1");
      ASSERT_EQ(first.Receive(1), "1");
      RawClient second(ports[1]);  // fills the limit: the notice is written
      second.Send("2");
      ASSERT_EQ(second.Receive(1), "2") << "the connection that filled the limit never relayed";
    }
    for (const int port : ports) {
      EXPECT_TRUE(Eventually([&] { return Echoes(port); }))
          << "port " << port << " no longer serves once the connections at the limit ended";
    }

    std::vector<std::string> reloaded = rows;
    reloaded.push_back("abc||1|127.0.0.1");
    dir.Write("Kestro.cfg", reloaded);
    kestrod.Signal(SIGHUP);
    EXPECT_EQ(kestrod.WaitForLine("ready:").value_or("(none)"),
              "ready: 2 mappings active, 1 failed");

    kestrod.Signal(SIGTERM);
    EXPECT_EQ(kestrod.Wait(120s), 0) << "SIGTERM did not end kestrod";
  }
}

// --check takes the new options and checks their values: a bad one is a
// usage error.
TEST_F(KestrodTest, CheckValidatesTheLimitOptions) {
  const std::string good = dir.Write("good.cfg", {"0|No|0|", Row(UnusedPort(), 80)});
  {
    ChildProcess check({KESTROD_PATH, "--check", "--keepalive", "0", "--max-connections", "8000",
                        "--connect-timeout", "10", "-c", good});
    EXPECT_EQ(check.Wait(), 0);
  }
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--keepalive", "-1"},
                                              {"--max-connections", "many"},
                                              {"--connect-timeout=1s"},
                                              {"--keepalive"}}) {
    std::vector<std::string> argv = {KESTROD_PATH, "--check", "-c", good};
    argv.insert(argv.end(), bad.begin(), bad.end());
    ChildProcess check(argv);
    EXPECT_EQ(check.Wait(), 2) << bad[0];
    const auto errors = check.StderrLines();
    ASSERT_EQ(errors.size(), 2u) << bad[0];
    EXPECT_EQ(errors[1], kUsage);
    EXPECT_TRUE(check.StdoutLines().empty());
  }
}

// A test run under a service manager has NOTIFY_SOCKET (and the manager's
// other variables) in its environment. A kestrod it starts must not see them,
// or it would report to that manager; a value the test sets itself wins.
TEST(ChildEnvironment, LeavesTheServiceManagerOutAndLetsTheTestSetItsOwn) {
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", "/run/of-the-test-runner", 1), 0);
  ASSERT_EQ(::setenv("WATCHDOG_USEC", "1000000", 1), 0);
  const auto namedLines = [](ChildProcess& child, const std::string& name) {
    std::vector<std::string> found;
    EXPECT_EQ(child.Wait(60s), 0);
    for (const std::string& line : child.StdoutLines()) {
      if (line.rfind(name + "=", 0) == 0) found.push_back(line);
    }
    return found;
  };
  ChildProcess plain({"/usr/bin/env"});
  EXPECT_TRUE(namedLines(plain, "NOTIFY_SOCKET").empty());
  ChildProcess watched({"/usr/bin/env"});
  EXPECT_TRUE(namedLines(watched, "WATCHDOG_USEC").empty());
  ChildProcess own({"/usr/bin/env"}, {"NOTIFY_SOCKET=/the/test/own"});
  EXPECT_EQ(namedLines(own, "NOTIFY_SOCKET"),
            std::vector<std::string>{"NOTIFY_SOCKET=/the/test/own"});
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
}

}  // namespace
}  // namespace kestro::testing
