#include "ui/failure_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro {
namespace {

struct TextCase {
  std::string message;
  std::string shown;
};

class GeneralFailureTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(GeneralFailureTextTest, FullStopOnlyAfterCharactersThatSortAfterIt) {
  EXPECT_EQ(GeneralFailureText(GetParam().message), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, GeneralFailureTextTest,
    ::testing::Values(
        // The short-row failure of OK ends in ")" and is shown as it is.
        TextCase{"List index out of bounds (2)", "List index out of bounds (2)"},
        TextCase{"Connection refused", "Connection refused."},
        TextCase{"Already a sentence.", "Already a sentence."},  // "." does not sort after "."
        TextCase{"Port range missing!", "Port range missing!"},
        TextCase{"ends in a minus -", "ends in a minus -"},   // "-" is just before "."
        TextCase{"ends in a slash /", "ends in a slash /."},  // "/" is just after "."
        TextCase{"ends in a digit 0", "ends in a digit 0."},
        TextCase{"trailing blank ", "trailing blank "}, TextCase{"line\r\n", "line\r\n"},
        TextCase{"", ""},  // nothing to end
        TextCase{".", "."}, TextCase{"x", "x."},
        TextCase{"caf\xC3\xA9", "caf\xC3\xA9."},  // bytes above 127 compare unsigned
        TextCase{"high \xFF", "high \xFF."}));

TEST(ApplicationTitleTest, IsTheProgramName) {
  EXPECT_EQ(ApplicationTitle, "Kestro Pro");
}

}  // namespace
}  // namespace kestro
