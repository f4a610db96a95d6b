// The entry point: a relay served first by the calling thread, then by a
// loop; and one whose bytes hooks must see, served by the calling thread to
// its end.

#include "net/conn/relay_loops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "net/conn/intercept.h"
#include "net/conn/tests/relay_cases.h"
#include "net/stack/socket_descriptor.h"

namespace kestro {
namespace {

// Holds its own descriptors of the sockets: the case closes its own.
RelayResult RelayThroughTheEntry(TIdStack& stack, int local, int remote,
                                 std::string_view localEarly, std::string_view remoteEarly,
                                 FlowHooks toRemote = {}, FlowHooks toLocal = {}) {
  const SocketDescriptor localSocket(::dup(local));
  const SocketDescriptor remoteSocket(::dup(remote));
  return RelayLoops::Relay(stack, localSocket, remoteSocket, localEarly, remoteEarly, toRemote,
                           toLocal);
}

// Keeps every chunk it is told of, in order.
class RecordingIntercept : public TIdConnectionIntercept {
 public:
  RecordingIntercept() : TIdConnectionIntercept(nullptr) {}
  void Received(std::span<char> bytes) override {
    std::lock_guard lock(mutex_);
    received_.append(bytes.data(), bytes.size());
  }
  void Sent(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    sent_.append(bytes);
  }
  std::string ReceivedBytes() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::string SentBytes() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::string received_;
  std::string sent_;
};

class RelayLoopCases : public ::testing::TestWithParam<testing::RelayCase> {};

TEST_P(RelayLoopCases, ThroughTheEntry) {
  testing::RunRelayCase(GetParam(), [](TIdStack& stack, int local, int remote,
                                       std::string_view localEarly, std::string_view remoteEarly) {
    return RelayThroughTheEntry(stack, local, remote, localEarly, remoteEarly);
  });
}

// With hooks on both ways the bytes are copied past them, and every case
// ends alike; what the hooks saw is what went through, in order.
TEST_P(RelayLoopCases, ThroughTheEntryWithHooks) {
  RecordingIntercept localIntercept;
  RecordingIntercept remoteIntercept;
  RelayResult result;
  testing::RunRelayCase(GetParam(), [&](TIdStack& stack, int local, int remote,
                                        std::string_view localEarly, std::string_view remoteEarly) {
    result = RelayThroughTheEntry(stack, local, remote, localEarly, remoteEarly,
                                  {false, &localIntercept, &remoteIntercept},
                                  {false, &remoteIntercept, &localIntercept});
    return result;
  });
  // Early bytes were received before the relay, by the connection itself;
  // everything read later passed the reader's hook, everything written the
  // writer's.
  const testing::RelayCase& relayCase = GetParam();
  EXPECT_EQ(relayCase.localEarly.size() + localIntercept.ReceivedBytes().size(),
            static_cast<std::size_t>(result.fromLocal));
  EXPECT_EQ(remoteIntercept.SentBytes().size(), static_cast<std::size_t>(result.toRemote));
  EXPECT_EQ(relayCase.remoteEarly.size() + remoteIntercept.ReceivedBytes().size(),
            static_cast<std::size_t>(result.fromRemote));
  EXPECT_EQ(localIntercept.SentBytes().size(), static_cast<std::size_t>(result.toLocal));
  if (result.end != RelayResult::End::kFailed) {
    EXPECT_TRUE(relayCase.localEarly + localIntercept.ReceivedBytes() ==
                remoteIntercept.SentBytes());
    EXPECT_TRUE(relayCase.remoteEarly + remoteIntercept.ReceivedBytes() ==
                localIntercept.SentBytes());
  }
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayLoopCases, ::testing::ValuesIn(testing::RelayCases()),
                         testing::RelayCaseName());

}  // namespace
}  // namespace kestro
