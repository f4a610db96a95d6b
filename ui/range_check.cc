#include "ui/range_check.h"

#include <cstdint>

#include "platform/integer_conversion.h"

namespace kestro {

namespace {

// last - first on signed 32-bit integers, wrapping as 32-bit arithmetic
// does, so that extreme values behave the same on every compiler instead
// of overflowing.
std::int32_t Difference(std::int32_t last, std::int32_t first) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(last) -
                                   static_cast<std::uint32_t>(first));
}

}  // namespace

std::optional<std::string_view> RangeRuleProblem(const RangeRule& range) {
  const std::int32_t first = IntegerOrZero(range.FirstPort);
  const std::int32_t last = IntegerOrZero(range.LastPort);
  if (range.RangeHost.empty()) return NoRangeHostMessage;
  if (first == 0) return RangeMissingMessage;
  if (last == 0) return RangeMissingMessage;
  if (Difference(last, first) > MaxRangePorts - 1) return RangeTooLargeMessage;
  if (last <= first) return InvalidRangeMessage;
  return std::nullopt;
}

}  // namespace kestro
