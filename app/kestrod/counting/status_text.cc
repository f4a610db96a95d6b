#include "app/kestrod/counting/status_text.h"

#include <vector>

namespace kestro {

std::string Counted(long long count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

namespace {

// Only where UDP is relayed at all.
std::string UdpStatus(const ProgramCounters& counters) {
  const std::vector<DatagramMappingCounters> mappings = counters.DatagramMappings();
  if (mappings.empty()) return {};
  std::int64_t open = 0;
  for (const auto& mapping : mappings) open += mapping.counters->Open();
  return "; " + Counted(open, "UDP session") + " open";
}

}  // namespace

std::string StatusText(const ProgramCounters& counters) {
  return Counted(counters.MappingsActive(), "mapping") + " active, " +
         std::to_string(counters.MappingsFailed()) + " failed; " +
         Counted(counters.Open(), "connection") + " open, " +
         std::to_string(counters.AcceptedTotal()) + " served, " +
         std::to_string(counters.RefusedTotal()) + " refused" + UdpStatus(counters);
}

}  // namespace kestro
