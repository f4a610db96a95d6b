#pragma once
// A range of local ports as the command line gives it: PORT or FIRST-LAST,
// each from 1 to 65535.

#include <optional>
#include <string>
#include <string_view>

namespace kestro {

struct PortRange {
  int first = 0;
  int last = 0;
  bool Holds(int port) const { return port >= first && port <= last; }
  bool Overlaps(const PortRange& other) const { return first <= other.last && other.first <= last; }
  // As it was given: "8080" or "3000-3009".
  std::string Text() const;
};

// nullopt, with `why` set, for a text that is not one.
std::optional<PortRange> ParsePortRange(std::string_view text, std::string& why);

}  // namespace kestro
