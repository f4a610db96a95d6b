#pragma once
// What the fault scenario runs against: its ports, its loopback peers, the
// sink for the rows' messages, and the process's count of descriptors and
// threads to come back to.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/message_sink.h"
#include "tests/support/peers.h"
#include "tests/support/udp_peer.h"

namespace kestro::faults {

// Bounds a wait for bytes that a stalled relay would never send.
inline constexpr int kReceiveBoundMs = 5000;
inline constexpr int kRangePorts = 2;
inline constexpr const char* kResetTrigger = "0123456789";
inline constexpr const char* kResetAnswer = "answered, then reset";
// 127.0.0.1 as one number: the engine does not take it for an address and
// looks it up, and the C library reads it as a number without asking any
// name server.
inline constexpr const char* kLoopbackByLookup = "2130706433";

// Reserved first: a reservation holds a lock file open until the process
// ends, so it belongs before the baseline.
struct Ports {
  int kept = testing::UnusedPort();
  int changed = testing::UnusedPort();
  int removed = testing::UnusedPort();
  int resets = testing::UnusedPort();
  int refused = testing::UnusedPort();
  int refusedRemote = testing::UnusedPort();
  int rangeFirst = testing::FreePortRange(kRangePorts);
  int proxied = testing::UnusedPort();    // TCP with a PROXY header
  int datagrams = testing::UnusedPort();  // UDP only
};

struct ScenarioPeers {
  std::unique_ptr<testing::ScriptedServer> echoKept = testing::MakeEchoServer();
  std::unique_ptr<testing::ScriptedServer> echoChanged = testing::MakeEchoServer();
  std::unique_ptr<testing::ScriptedServer> echoChangedTo = testing::MakeEchoServer();
  std::unique_ptr<testing::ScriptedServer> echoRemoved = testing::MakeEchoServer();
  std::unique_ptr<testing::ScriptedServer> echoProxied = testing::MakeEchoServer();
  std::unique_ptr<testing::UdpEchoServer> echoDatagrams =
      std::make_unique<testing::UdpEchoServer>("127.0.0.1");
  // Reads the trigger, answers, and closes with a reset.
  std::unique_ptr<testing::ScriptedServer> resetter =
      std::make_unique<testing::ScriptedServer>([](int fd) {
        char trigger[16];
        const std::size_t want = std::char_traits<char>::length(kResetTrigger);
        std::size_t got = 0;
        while (got < want) {
          const ssize_t n = ::recv(fd, trigger, want - got, 0);
          if (n <= 0) return;
          got += static_cast<std::size_t>(n);
        }
        const std::string answer = kResetAnswer;
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
        const linger abortive{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
      });
};

class RecordingSink : public MessageSink {
 public:
  void ShowMessage(const std::string& text, const std::string& /*caption*/) override {
    shown.push_back(text);
  }
  std::vector<std::string> shown;
};

// A row's message after a fault says what failed: never empty, never the
// text of a call that went well.
inline bool IsFailureMessage(const std::string& text) {
  return !text.empty() && text.find("uccess") == std::string::npos &&
         text.find("# 0\r") == std::string::npos;
}

struct Baseline {
  int threads = testing::ThreadCount();
  int descriptors = testing::OpenDescriptorCount();

  // Whether the process is back to it; threads that end by themselves get a
  // bounded moment to go.
  bool Restored() const {
    const bool back = testing::Eventually(
        [&] {
          return testing::ThreadCount() == threads && testing::OpenDescriptorCount() == descriptors;
        },
        std::chrono::seconds(20));
    if (!back) {
      std::printf("threads %d (before %d), descriptors %d (before %d)\n", testing::ThreadCount(),
                  threads, testing::OpenDescriptorCount(), descriptors);
    }
    return back;
  }
};

}  // namespace kestro::faults
