/*
 * Runs one table of texts through three integer parsers and checks that they agree:
 * TryStrictInteger returns the optional itself, IntegerOrZero turns a rejection into 0, and
 * StrictInteger raises EConvertError with the text quoted unchanged.
 */
#include "platform/integer_conversion.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/exception.h"

namespace kestro {
namespace {

struct Case {
  const char* text;
  // Empty when the text must be rejected.
  std::optional<std::int32_t> value;
};

TEST(IntegerConversion, Table) {
  // Hex digits are taken as a 32-bit pattern, not as a magnitude: $FFFFFFFF is all ones and gives
  // -1, while $100000000 needs a 33rd bit and is rejected. Decimal 2147483648 is one past the
  // maximum and is rejected too.
  const Case cases[] = {
      {"0", 0},
      {"8080", 8080},
      {"   42", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"$10", 16},
      {"x1f", 31},
      {"X1F", 31},
      {"0x10", 16},
      {"0XfF", 255},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {"$100000000", std::nullopt},
      {"  $7fffffff", 2147483647},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"12a", std::nullopt},
      {"12 ", std::nullopt},
      {" 1 2", std::nullopt},
      {"\t12", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"-$10", std::nullopt},
      {"+0x10", std::nullopt},
      {"$g", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    EXPECT_EQ(TryStrictInteger(c.text), c.value);
    EXPECT_EQ(IntegerOrZero(c.text), c.value.value_or(0));
    if (c.value) {
      EXPECT_EQ(StrictInteger(c.text), *c.value);
    } else {
      try {
        StrictInteger(c.text);
        ADD_FAILURE() << "no exception";
      } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), std::string("'") + c.text + "' is not a valid integer value");
      }
    }
  }
}

}  // namespace
}  // namespace kestro
