/*
 * Keeps the PROXY protocol version asked for each range of local ports and looks it up by port.
 * Add checks a text against the stored ranges before it appends, so no port ever holds two
 * versions and VersionFor can return the first range that matches.
 */
#include "app/kestrod/options/proxy_ports.h"

#include <algorithm>
#include <optional>

namespace kestro {

namespace {

const char* NameOf(ProxyVersion version) {
  return version == ProxyVersion::kV1 ? "v1" : "v2";
}

}  // namespace

bool ProxyPorts::Add(std::string_view text, std::string& why) {
  const std::size_t at = text.find('@');
  const std::string_view name = text.substr(0, at);
  const ProxyVersion version = name == "v1"   ? ProxyVersion::kV1
                               : name == "v2" ? ProxyVersion::kV2
                                              : ProxyVersion::kNone;
  // With no '@' the whole text is the name, so a bare "v1" is refused by the npos test alone.
  if (at == std::string_view::npos || version == ProxyVersion::kNone) {
    why = "'" + std::string(text) + "' is not v1@PORTS or v2@PORTS";
    return false;
  }
  const std::optional<PortRange> ports = ParsePortRange(text.substr(at + 1), why);
  if (!ports) return false;
  for (const Range& given : ranges_) {
    if (given.version != version && given.ports.Overlaps(*ports)) {
      // The larger start is the first shared port: 80-90 and 85 give 85.
      why = "port " + std::to_string(std::max(ports->first, given.ports.first)) + " is given " +
            NameOf(given.version) + " (" + NameOf(given.version) + "@" + given.ports.Text() +
            ") and " + NameOf(version) + " (" + std::string(text) + ")";
      return false;
    }
  }
  ranges_.push_back({version, *ports});
  return true;
}

ProxyVersion ProxyPorts::VersionFor(int localPort) const {
  for (const Range& range : ranges_) {
    if (range.ports.Holds(localPort)) return range.version;
  }
  return ProxyVersion::kNone;
}

}  // namespace kestro
