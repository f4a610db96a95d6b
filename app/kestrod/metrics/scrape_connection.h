#pragma once
// Serves one connection to the metrics endpoint: reads one request head,
// sends the answer and closes. A client that does not send its head in
// time, or sends one that is too large, holds its connection no longer
// than the limits allow, and neither does one that does not read the
// answer.

#include <chrono>

#include "app/kestrod/counting/counters.h"
#include "app/kestrod/metrics/request_head.h"

namespace kestro {

class TIdTCPConnection;

struct ScrapeLimits {
  HeadLimits head;
  // For sending the whole answer; a scraper that reads it slower is left.
  std::chrono::milliseconds answerTime{10000};
};

// Never raises on the connection's account: a client that resets or goes
// is the end of its connection, nothing more.
void ServeScrape(TIdTCPConnection& connection, const ProgramCounters& counters,
                 const ScrapeLimits& limits);

}  // namespace kestro
