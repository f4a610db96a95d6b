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

#include "config/mapping_table.h"
#include "config/message_sink.h"
#include "platform/component.h"

namespace kestro {

constexpr int MapperTag = 5000;

struct RestartResult {
  int active = 0;  // mappers listening, rows and range ports alike
  int failed = 0;  // mappers that could not be started
};

// A row that cannot be started is shown through `messages` (caption
// "Error") and the others go on; a range port that cannot be started is
// skipped silently. Failed mappers stay owned, tagged and inactive until the
// next restart.
RestartResult RestartMappings(const MappingTable& table, Component& owner, MessageSink& messages);

// Destroys every mapper `owner` holds, with one shared wait.
void TearDownMappings(Component& owner);

}  // namespace kestro
