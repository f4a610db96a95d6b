/*
 * Puts a TCP server in front of ServeScrape. Construction sets the connection gate and the
 * handler, Start fills the bindings and activates the server, and destruction deactivates it.
 * Start turns a bad address or a std::exception from activation into text for the caller.
 */
#include "app/kestrod/metrics/metrics_server.h"

#include <exception>
#include <utility>

#include "app/kestrod/output/message_line.h"
#include "net/server/connection_gate.h"
#include "net/stack/endpoint_text.h"
#include "net/stack/global_stack.h"
#include "net/stack/stack.h"

namespace kestro {

MetricsServer::MetricsServer(std::shared_ptr<const ProgramCounters> counters)
    : MetricsServer(std::move(counters), ScrapeLimits{}) {}

MetricsServer::MetricsServer(std::shared_ptr<const ProgramCounters> counters, ScrapeLimits limits) {
  server_.Gate = std::make_shared<ConnectionGate>(kConnectionsAtOnce);
  // The handler holds what it reads itself: the server may have gone by
  // the time a late peer thread returns from it.
  server_.OnExecute = [counters = std::move(counters), limits](ServedConnection& connection) {
    ServeScrape(connection.Connection(), *counters, limits);
  };
}

MetricsServer::~MetricsServer() {
  server_.SetActive(false);
}

std::string MetricsServer::Start(const std::string& host, int port) {
  // Tested before the bindings are touched, so a second call leaves a running server as it is.
  if (server_.Active()) return "metrics are served already";
  const std::string where =
      host.empty() ? "port " + std::to_string(port) : EndpointText(host, port);
  if (!host.empty() && !GlobalStack()->IsIP(host)) {
    return "cannot serve metrics on " + where + ": not an IPv4 or IPv6 address";
  }
  // Start may be called again after a failure, and the bindings of that attempt must not join the
  // new ones.
  server_.Bindings().Clear();
  server_.SetDefaultPort(port);
  if (host.empty()) {
    server_.Bindings().AddAllAddressBindings();
  } else {
    server_.Bindings().AddBinding().SetIP(host);
  }
  try {
    server_.SetActive(true);
  } catch (const std::exception& e) {
    return "cannot serve metrics on " + where + ": " + MessageLine(e.what());
  }
  // Read back from the binding because with port 0 the system picks the number.
  port_ = server_.Bindings().BindingAt(0).Port();
  return {};
}

int MetricsServer::Port() const {
  return port_;
}

}  // namespace kestro
