#pragma once
// The cases that every way of serving a relay must pass alike: a session
// served on its own thread, by a loop thread, and through the entry point.
// Each case plays a client on the local side and a server on the remote side
// over real loopback TCP connections, while the relay under test runs
// between them on a thread of its own.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "net/conn/relay_session.h"

namespace kestro {
class TIdStack;
}

namespace kestro::testing {

// The four sockets of one relayed connection: the relay serves `local` and
// `remote`; the case plays `client` and `server`. All are blocking, with a
// receive time-out that turns a broken relay into a failure, not a hang.
struct RelayEnds {
  int client = -1;
  int local = -1;
  int remote = -1;
  int server = -1;
  // Waits for the relay to end, for a case that must see its result before
  // it is over: how it ended, or nothing when it did not end within the
  // hang limit (the relay's sockets are then shut down, so it does).
  std::function<std::optional<RelayResult>()> awaitEnd;
};

// Relays between `local` and `remote` to the end, with the early bytes.
using RelayRunner =
    std::function<RelayResult(TIdStack& stack, int local, int remote, std::string_view localEarly,
                              std::string_view remoteEarly)>;

struct RelayCase {
  const char* name;
  std::string localEarly;
  std::string remoteEarly;
  int refusedSplice = 0;  // an errno every splice from a socket fails with; 0: none
  std::function<void(const RelayEnds&)> play;
  std::optional<RelayResult::End> end;  // unset: either end will do
  int failure = 0;                      // with kFailed: the error number
};

inline void PrintTo(const RelayCase& relayCase, std::ostream* out) {
  *out << relayCase.name;
}

std::vector<RelayCase> RelayCases();

// Plays `relayCase` against `run` and checks how the relay ended and that
// every byte was counted.
void RunRelayCase(const RelayCase& relayCase, const RelayRunner& run);

// For the name of each instantiated case.
struct RelayCaseName {
  std::string operator()(const ::testing::TestParamInfo<RelayCase>& info) const {
    return info.param.name;
  }
};

}  // namespace kestro::testing
