#include "app/kestrod/options/proxy_ports.h"

#include <algorithm>
#include <optional>

#include "platform/integer_conversion.h"

namespace kestro {

namespace {

const char* NameOf(ProxyVersion version) {
  return version == ProxyVersion::kV1 ? "v1" : "v2";
}

std::string RangeText(int first, int last) {
  return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

bool ProxyPorts::Add(std::string_view text, std::string& why) {
  const std::size_t at = text.find('@');
  const std::string_view name = text.substr(0, at);
  const ProxyVersion version = name == "v1"   ? ProxyVersion::kV1
                               : name == "v2" ? ProxyVersion::kV2
                                              : ProxyVersion::kNone;
  if (at == std::string_view::npos || version == ProxyVersion::kNone) {
    why = "'" + std::string(text) + "' is not v1@PORTS or v2@PORTS";
    return false;
  }
  const std::string_view ports = text.substr(at + 1);
  const std::size_t dash = ports.find('-');
  const std::optional<int> first = DecimalIn(ports.substr(0, dash), 1, 65535);
  const std::optional<int> last =
      dash == std::string_view::npos ? first : DecimalIn(ports.substr(dash + 1), 1, 65535);
  if (!first || !last) {
    why =
        "'" + std::string(ports) + "' is not a port from 1 to 65535 or a range FIRST-LAST of them";
    return false;
  }
  if (*last < *first) {
    why = "the port range " + std::string(ports) + " ends before it starts";
    return false;
  }
  for (const Range& given : ranges_) {
    if (given.version != version && *first <= given.last && given.first <= *last) {
      why = "port " + std::to_string(std::max(*first, given.first)) + " is given " +
            NameOf(given.version) + " (" + NameOf(given.version) + "@" +
            RangeText(given.first, given.last) + ") and " + NameOf(version) + " (" +
            std::string(text) + ")";
      return false;
    }
  }
  ranges_.push_back({version, *first, *last});
  return true;
}

ProxyVersion ProxyPorts::VersionFor(int localPort) const {
  for (const Range& range : ranges_) {
    if (localPort >= range.first && localPort <= range.last) return range.version;
  }
  return ProxyVersion::kNone;
}

}  // namespace kestro
