#pragma once
// Counts a mapper's connections into its MappingCounters, from the mapper's
// own events: Accepted when a client is accepted, Ended (with the bytes the
// relay moved each way) when its connection is over, and ConnectFailed,
// besides Ended, when the outbound connect failed.

#include <memory>

#include "app/kestrod/counting/counters.h"

namespace kestro {

class TIdMappedPortTCP;

// Attaches the counting to a mapper that is not yet active. It adds itself
// to the mapper's OnConnect and OnDisconnect (event_chain.h), so it goes
// along with the connection log. Each connection it counted as accepted is
// counted as ended exactly once: also when its connect fails, or it never
// got as far as the connect; one whose accept it did not count (a handler
// before it failed) is not counted as ended either. The mapper's handlers
// hold the counters, which keeps the mapping listed while the mapper lives.
void AttachCounters(TIdMappedPortTCP& mapper, std::shared_ptr<MappingCounters> counters);

}  // namespace kestro
