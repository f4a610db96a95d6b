#pragma once
// The text-to-integer conversions of the program. The first two accept leading
// spaces, then either an optional sign with decimal digits (the value must fit
// a signed 32-bit integer) or one of the prefixes "$", "x", "X", "0x", "0X"
// with hexadecimal digits, read as 32 bits (so "$FFFFFFFF" is -1). Nothing
// may follow the digits.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestro {

// nullopt when the text is not an integer.
std::optional<std::int32_t> TryStrictInteger(std::string_view text);

// Raises EConvertError "'%s' is not a valid integer value".
std::int32_t StrictInteger(std::string_view text);

// Yields 0 for a text that does not convert.
std::int32_t IntegerOrZero(std::string_view text);

// The plain decimal number that is all of `text` (digits only: no sign, no
// space, no prefix), when it lies in [low, high]; nullopt otherwise. For
// command lines and rule files, where "+80" or " 80" is a typing slip.
std::optional<int> DecimalIn(std::string_view text, int low, int high);

}  // namespace kestro
