#pragma once
// The tests OK runs on an enabled port range before anything is saved.

#include <optional>
#include <string_view>

#include "config/mapping_table.h"

namespace kestro {

inline constexpr std::string_view NoRangeHostMessage = "No remote host for port range entered!";
inline constexpr std::string_view RangeMissingMessage = "Port range missing!";
inline constexpr std::string_view RangeTooLargeMessage =
    "Port range can have only 250 ports at maximum for memory/resource reasons.";
inline constexpr std::string_view InvalidRangeMessage = "Invalid port range specified!";

// The largest number of ports one range may redirect.
inline constexpr int MaxRangePorts = 250;

// The message of the first test the range fails, in the fixed order: host,
// first port, last port, size, direction. nullopt when it passes. Does not
// look at Enabled: the caller tests only an enabled range.
std::optional<std::string_view> RangeRuleProblem(const RangeRule& range);

}  // namespace kestro
