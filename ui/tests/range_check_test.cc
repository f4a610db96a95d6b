/*
 * Runs RangeRuleProblem over a table of port ranges and compares the one message it gives, or
 * none, with the expected one. Each row becomes a rule that is switched on, so the rows differ
 * only in their first port, last port and host. Rows that break several rules at once fix the
 * order in which the rules are tested, and rows on either side of a limit fix the limit itself. A
 * separate test pins the wording of the messages.
 */
#include "ui/range_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "config/tests/test_support.h"

namespace kestro {
namespace {

using testing::CaseName;

struct RangeCase {
  const char* name;
  std::string first;
  std::string last;
  std::string host;
  std::optional<std::string_view> problem;
  friend void PrintTo(const RangeCase& c, std::ostream* out) { *out << c.name; }
};

class RangeRuleProblemTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeRuleProblemTest, FirstFailingTestGivesTheMessage) {
  const RangeCase& c = GetParam();
  EXPECT_EQ(RangeRuleProblem(RangeRule{true, c.first, c.last, c.host}), c.problem);
}

// The empty optional stands for a rule without a problem.
const std::optional<std::string_view> Accepted;

// The limit is on the difference of the ends: 1249 - 1000 = 249 makes 250 ports and is accepted,
// 1250 - 1000 = 250 is refused; -5 behaves alike with 244 and 245. The order of the ends cannot be
// read from the sign of that difference alone: Reversed gives -1000 and is invalid, while
// WrappingDifference wraps to -2147483647 and is accepted.
INSTANTIATE_TEST_SUITE_P(
    Ranges, RangeRuleProblemTest,
    ::testing::Values(RangeCase{"Ports250", "1000", "1249", "h", Accepted},
                      RangeCase{"Ports251", "1000", "1250", "h", RangeTooLargeMessage},
                      RangeCase{"Ports2", "1000", "1001", "h", Accepted},
                      RangeCase{"OnePort", "1000", "1000", "h", InvalidRangeMessage},
                      RangeCase{"Reversed", "2000", "1000", "h", InvalidRangeMessage},
                      RangeCase{"FarReversed", "5000", "1000", "h", InvalidRangeMessage},
                      // The host is tested before anything else.
                      RangeCase{"EmptyHostAndFirst", "", "1000", "", NoRangeHostMessage},
                      RangeCase{"EmptyHostReversed", "2000", "1000", "", NoRangeHostMessage},
                      RangeCase{"EmptyHostEverything", "", "", "", NoRangeHostMessage},
                      RangeCase{"FirstEmpty", "", "1000", "h", RangeMissingMessage},
                      RangeCase{"FirstZero", "0", "1000", "h", RangeMissingMessage},
                      RangeCase{"FirstNotANumber", "abc", "1000", "h", RangeMissingMessage},
                      RangeCase{"LastEmpty", "1000", "", "h", RangeMissingMessage},
                      RangeCase{"LastZero", "1000", "0", "h", RangeMissingMessage},
                      // "Missing" comes before the size test.
                      RangeCase{"FirstZeroLastFar", "0", "60000", "h", RangeMissingMessage},
                      // The conversion is the program's integer conversion: hexadecimal
                      // and a sign are numbers too.
                      RangeCase{"HexFirst", "$3E8", "1249", "h", Accepted},
                      RangeCase{"NegativeFirst", "-5", "244", "h", Accepted},
                      RangeCase{"NegativeFirstTooFar", "-5", "245", "h", RangeTooLargeMessage},
                      // The difference is a 32-bit one: it wraps instead of growing.
                      RangeCase{"WrappingDifference", "-2147483648", "1", "h", Accepted}),
    CaseName());

TEST(RangeRuleProblemTest, MessagesAreTheProgramsWords) {
  EXPECT_EQ(NoRangeHostMessage, "No remote host for port range entered!");
  EXPECT_EQ(RangeMissingMessage, "Port range missing!");
  EXPECT_EQ(RangeTooLargeMessage,
            "Port range can have only 250 ports at maximum for memory/resource reasons.");
  EXPECT_EQ(InvalidRangeMessage, "Invalid port range specified!");
}

}  // namespace
}  // namespace kestro
