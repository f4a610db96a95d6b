#include "app/kestrod/options/udp_ports.h"

#include <algorithm>
#include <optional>

namespace kestro {

namespace {

const char* OptionOf(UdpUse use) {
  return use == UdpUse::kOnly ? "--udp-only" : "--udp";
}

}  // namespace

bool UdpPorts::Add(std::string_view text, UdpUse use, std::string& why) {
  const std::optional<PortRange> ports = ParsePortRange(text, why);
  if (!ports) return false;
  for (const Range& given : ranges_) {
    if (given.use != use && given.ports.Overlaps(*ports)) {
      why = "port " + std::to_string(std::max(ports->first, given.ports.first)) + " is given " +
            OptionOf(given.use) + " " + given.ports.Text() + " and " + OptionOf(use) + " " +
            std::string(text);
      return false;
    }
  }
  ranges_.push_back({use, *ports});
  return true;
}

UdpUse UdpPorts::UseOf(int localPort) const {
  for (const Range& range : ranges_) {
    if (range.ports.Holds(localPort)) return range.use;
  }
  return UdpUse::kNone;
}

}  // namespace kestro
