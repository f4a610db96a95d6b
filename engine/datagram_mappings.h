#pragma once
// The UDP side of the mapping table: which rows and range ports relay UDP
// datagrams too (or instead of TCP), and how a start or reload brings their
// mappers in line with the table. Beside the TCP mappers of
// mapping_controller.h, owned by the same component, tagged
// DatagramMapperTag.
//
// Runs on the owning thread only.

#include <functional>

#include "config/mapping_table.h"
#include "config/message_sink.h"
#include "engine/datagram_mapper.h"
#include "engine/mapping_controller.h"
#include "platform/component.h"

namespace kestro {

struct DatagramPlan {
  // Whether the row or range port of this local port relays UDP; null for
  // none.
  std::function<bool(int localPort)> relaysUdp;
  // Called for every new mapper before its Start: its time-out, cap,
  // header, admission and counters.
  std::function<void(DatagramMapper& mapper)> setup;
};

// A mapper whose row (a range port counting as a row of its own) is still
// wanted keeps running with its sessions; every other one is stopped, its
// sessions with it, before anything new binds; then each wanted row or
// port without a mapper gets a new one. A row that cannot be started is
// shown through `messages` (caption "Error"), a range port that cannot is
// skipped silently, and a row or range that would relay back into the
// program's own UDP ports fails with a message, as for TCP. A row that
// cannot be read is left to the TCP side, which reports it.
ApplyResult ApplyDatagramMappings(const MappingTable& table, Component& owner,
                                  MessageSink& messages, const DatagramPlan& plan);

// Stops and destroys every UDP mapper `owner` holds.
void TearDownDatagramMappings(Component& owner);

}  // namespace kestro
