/*
 * Turns text into integers. TryStrictInteger skips leading spaces and picks ParseHex or
 * ParseDecimal by the prefix; StrictInteger and IntegerOrZero wrap it and differ only in what they
 * do on failure. DecimalIn stands apart, with a narrower syntax and a range set by its caller.
 */
#include "platform/integer_conversion.h"

#include <charconv>
#include <string>

#include "platform/exception.h"

namespace kestro {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::int32_t> ParseHex(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(d);
    // Checked after each digit, so the value never grows past 36 bits before it is refused,
    // however long the text. Leading zeros do not count against the limit.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

std::optional<std::int32_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // The limit is one above the largest positive result, to let "-2147483648" through. Without
    // the minus sign the same digits are refused by the check after the loop.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<std::int32_t> TryStrictInteger(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  // The prefix must come first: "-$10" goes to ParseDecimal, which stops at the "$". A bare "0x"
  // leaves no digits and gives nullopt.
  if (text.starts_with("0x") || text.starts_with("0X")) return ParseHex(text.substr(2));
  if (text.starts_with('$') || text.starts_with('x') || text.starts_with('X')) {
    return ParseHex(text.substr(1));
  }
  return ParseDecimal(text);
}

std::int32_t StrictInteger(std::string_view text) {
  if (auto value = TryStrictInteger(text)) return *value;
  throw EConvertError::NotAnInteger(std::string(text));
}

std::int32_t IntegerOrZero(std::string_view text) {
  return TryStrictInteger(text).value_or(0);
}

std::optional<int> DecimalIn(std::string_view text, int low, int high) {
  // from_chars would accept a leading minus, so this test is what keeps "-5" out even when low is
  // negative.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // An overflow shows in `error`, and trailing text such as the "a" of "80a" leaves `stop` short
  // of `end`.
  if (error != std::errc() || stop != end || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace kestro
