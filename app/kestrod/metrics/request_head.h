#pragma once
// Reads the head of one HTTP request (the request line and the header
// lines, up to the empty line) from a connection, within a size and a time
// limit: a client may neither send an endless head nor hold its connection
// by sending one slowly. The time is for the whole head, not for each
// read, so a byte now and then does not keep the connection.

#include <chrono>
#include <cstddef>
#include <string>

namespace kestro {

class TIdTCPConnection;

struct HeadLimits {
  std::size_t bytes = 4096;  // the most a head may have, its empty line included
  // A scraper sends its head with its connect; a client that takes longer
  // only holds a place that a scraper may be waiting for.
  std::chrono::milliseconds time{1000};
};

enum class HeadOutcome {
  kComplete,  // `text` holds the head, its empty line included
  kTooLarge,  // more than `bytes` came without the empty line
  kTimedOut,  // the head was not complete within `time`
  kEnded,     // the client closed before its head was complete
};

struct RequestHead {
  HeadOutcome outcome = HeadOutcome::kEnded;
  std::string text;
};

// Reads never more than one byte past the size limit; what follows the
// head (a body, a next request) may be read into the connection's input
// buffer and stays there. Raises as the connection's reads do when the
// socket fails (a reset).
RequestHead ReadRequestHead(TIdTCPConnection& connection, const HeadLimits& limits);

}  // namespace kestro
