/*
 * Turns the port text of an option into a PortRange and back, refusing bad text with a reason the
 * caller can print.
 */
#include "app/kestrod/options/port_range.h"

#include "platform/integer_conversion.h"

namespace kestro {

std::string PortRange::Text() const {
  return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

std::optional<PortRange> ParsePortRange(std::string_view text, std::string& why) {
  const std::size_t dash = text.find('-');
  const std::optional<int> first = DecimalIn(text.substr(0, dash), 1, 65535);
  // Without a dash, substr(0, npos) has already taken the whole text, so "53" gives first 53 and
  // last copies it.
  const std::optional<int> last =
      dash == std::string_view::npos ? first : DecimalIn(text.substr(dash + 1), 1, 65535);
  if (!first || !last) {
    why = "'" + std::string(text) + "' is not a port from 1 to 65535 or a range FIRST-LAST of them";
    return std::nullopt;
  }
  if (*last < *first) {
    why = "the port range " + std::string(text) + " ends before it starts";
    return std::nullopt;
  }
  return PortRange{*first, *last};
}

}  // namespace kestro
