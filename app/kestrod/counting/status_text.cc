#include "app/kestrod/counting/status_text.h"

namespace kestro {

std::string Counted(long long count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string StatusText(const ProgramCounters& counters) {
  return Counted(counters.MappingsActive(), "mapping") + " active, " +
         std::to_string(counters.MappingsFailed()) + " failed; " +
         Counted(counters.Open(), "connection") + " open, " +
         std::to_string(counters.AcceptedTotal()) + " served, " +
         std::to_string(counters.RefusedTotal()) + " refused";
}

}  // namespace kestro
