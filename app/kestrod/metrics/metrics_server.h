#pragma once
// MetricsServer: kestrod's metrics over HTTP/1.x, for a Prometheus scraper:
// GET /metrics answers MetricsExposition (metrics_text.h); every connection
// takes one request and is closed after the answer (scrape_connection.h).
//
// Each connection has a peer thread of its own, and a gate of its own keeps
// them few: the scrapers never count under the relays' limit, and many at
// once wait in the accept queue instead of taking a thread each. A
// connection's limits (scrape_connection.h) bound how long a place is
// held. Serving reads only the counters' atomics and the list of mappings;
// it takes no lock that a relay needs.
//
// Threads: the owning thread constructs, starts and destroys it.

#include <memory>
#include <string>

#include "app/kestrod/counting/counters.h"
#include "app/kestrod/metrics/scrape_connection.h"
#include "net/server/tcp_server.h"

namespace kestro {

class MetricsServer {
 public:
  // Connections served at once; more wait to be accepted. Enough that
  // slow or idle clients, each held at most for its head's time, rarely
  // take them all: a place costs an idle thread and a descriptor.
  static constexpr int kConnectionsAtOnce = 64;

  explicit MetricsServer(std::shared_ptr<const ProgramCounters> counters);
  // With other limits, for tests.
  MetricsServer(std::shared_ptr<const ProgramCounters> counters, ScrapeLimits limits);
  // Stops serving and waits for its connections.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on host:port (an IPv4 or IPv6 literal, or empty for every
  // address). Empty on success, otherwise the failure's text for the
  // operator; the server then serves nothing and may be started again.
  std::string Start(const std::string& host, int port);
  // The port bound (useful with port 0 in tests; on every address, the
  // IPv4 one); 0 before a start.
  int Port() const;

 private:
  TIdTCPServer server_{nullptr};
  int port_ = 0;
};

}  // namespace kestro
