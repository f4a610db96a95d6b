#pragma once
// RestartMappings turns the mapping table into running port mappers: it
// destroys every mapper that `owner` holds (they carry MapperTag), then makes
// and activates one mapper per table row and one per port of the enabled
// range, all owned by `owner`. A running mapper is never changed; any change
// rebuilds the whole set.
//
// Runs on the owning thread only. The teardown stops every mapper at once
// and waits for their relayed connections to end together, at most the
// mappers' TerminateWaitTime in all; a teardown with no connection open
// returns as soon as the listener threads have ended.

#include <functional>
#include <string>
#include <vector>

#include "config/mapping_table.h"
#include "config/message_sink.h"
#include "platform/component.h"

namespace kestro {

class TIdMappedPortTCP;

constexpr int MapperTag = 5000;

// What a mapping row asks for, read and checked without any socket.
struct RowSettings {
  int LocalPort = 0;
  int MappedPort = 0;
  std::string MappedHost;
  std::string LocalHost;  // empty: all local addresses

  // Two rows that are equal ask for the same mapper.
  bool operator==(const RowSettings&) const = default;
};

// Raises what starting the row would raise for it before any socket is
// made: a port that is not an integer or is out of range, a missing field.
RowSettings ReadRow(const MappingEntry& row);

// A range port is a row of its own: the same port here and there, and the
// range's remote host.
RowSettings RangeRow(int port, const RangeRule& range);

// The ports the range makes mappers for, in ascending order; none when it
// is off.
std::vector<int> RangePorts(const RangeRule& range);

// Called for every new mapper, rows and range ports alike, once its
// properties are set and before it is activated: the place to attach
// handlers to its events.
using MapperSetup = std::function<void(TIdMappedPortTCP& mapper)>;

struct RestartResult {
  int active = 0;  // mappers listening, rows and range ports alike
  int failed = 0;  // mappers that could not be started
};

// A row that cannot be started is shown through `messages` (caption
// "Error") and the others go on; a range port that cannot be started is
// skipped silently. A row whose remote side is one of the table's own
// listening ports, and a range whose host is this machine, would relay
// every connection back into the program (see loop_check.h): each fails
// with a message of its own, the range once for all its ports, which count
// as failed.
// Mappings start only while the descriptor reserve stays free (see
// descriptor_budget.h): a row beyond it fails with a message naming its
// port, the range's ports beyond it with one message for the range. Failed mappers stay owned,
// tagged and inactive until the next restart.
RestartResult RestartMappings(const MappingTable& table, Component& owner, MessageSink& messages,
                              const MapperSetup& setup = {});

struct ApplyResult : RestartResult {
  int kept = 0;     // mappers left running with their connections
  int started = 0;  // mappers started anew and listening, restarted ones included
  int stopped = 0;  // running mappers whose row went or changed, stopped with their connections
  // Of `started`: mappers started again for a row that is still in the
  // table, because the mapper that served it had lost its listener (see
  // TIdTCPServer::Listening); the old one was stopped with its connections.
  int restarted = 0;

  // Adds the counts of another apply of the same table (its UDP side).
  ApplyResult& operator+=(const ApplyResult& other) {
    active += other.active;
    failed += other.failed;
    kept += other.kept;
    started += other.started;
    stopped += other.stopped;
    restarted += other.restarted;
    return *this;
  }
};

// Brings the mappers `owner` holds in line with `table`, leaving alone what
// did not change: a listening mapper whose row (ReadRow's four values, a
// range port counting as a row of its own) is still in the table keeps its
// socket and its connections. Every other mapper is stopped, all with one
// shared wait, before anything new binds, so a row that changed only its
// remote side takes its port straight back. Then each row or range port
// without a mapper gets a new one, started and reported as RestartMappings
// does; a mapper that failed before, or whose listener has ended, is tried
// again. `active` and `failed` count over the whole table.
// `servesTcp`, when given, leaves out the rows and range ports whose local
// port relays no TCP (UDP only, see datagram_mappings.h).
using PortFilter = std::function<bool(int localPort)>;
ApplyResult ApplyMappings(const MappingTable& table, Component& owner, MessageSink& messages,
                          const MapperSetup& setup = {}, const PortFilter& servesTcp = {});

// Destroys every mapper `owner` holds, with one shared wait.
void TearDownMappings(Component& owner);

}  // namespace kestro
