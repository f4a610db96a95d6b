/*
 * Builds the status line from five separate counter reads; nothing here holds them to one and the
 * same moment.
 */
#include "app/kestrod/status_text.h"

namespace kestro {

std::string StatusText(const ProgramCounters& counters) {
  return std::to_string(counters.MappingsActive()) + " mappings active, " +
         std::to_string(counters.MappingsFailed()) + " failed; " + std::to_string(counters.Open()) +
         " connections open, " + std::to_string(counters.AcceptedTotal()) + " served, " +
         std::to_string(counters.RefusedTotal()) + " refused";
}

}  // namespace kestro
