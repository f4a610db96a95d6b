#pragma once
// kestrod's counters in the Prometheus text exposition format, version
// 0.0.4, for the metrics endpoint.
//
// Per mapping, labelled local_host (empty when it listens on every local
// address), local_port, remote_host and remote_port:
//   kestrod_connections_open              gauge
//   kestrod_connections_accepted_total    counter
//   kestrod_connections_refused_total     counter, by the access rules
//   kestrod_connect_failures_total        counter, also labelled reason:
//                                         refused, unreachable, timed_out
//                                         or other
//   kestrod_received_bytes_total          counter, from the clients
//   kestrod_sent_bytes_total              counter, to the clients
// The bytes of a connection are added when it ends: a long connection's
// bytes all show at once, when it closes.
//
// For the program:
//   kestrod_mappings_active                      gauge
//   kestrod_mappings_failed                      gauge
//   kestrod_reloads_total                        counter
//   kestrod_program_connections_accepted_total   counter
//   kestrod_program_connections_refused_total    counter
// The program's totals never go down: they keep what mappings counted
// before a reload stopped them, whose own series are gone then.
//
// Reads only the counters' atomics and the list of mappings.

#include <string>

#include "app/kestrod/counting/counters.h"

namespace kestro {

std::string MetricsExposition(const ProgramCounters& counters);

}  // namespace kestro
