/*
 * Tests the parser's building blocks, bounded replacing and line splitting, and then the parsing
 * of mapping text into rows. Fixed cases cover separators, line breaks, NUL bytes and the largest
 * number of fields. At the end, ReferenceRow combines the two building blocks into a slow version
 * of the row parser, and its result must equal that of ParseMappingLines for handmade and
 * pseudo-random lines. A change to how fields are split therefore has to keep both ways in step.
 */
#include "config/settings_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config/tests/test_support.h"
#include "config/text_lines.h"

namespace kestro {
namespace {

using namespace std::string_literals;

// ----- ReplaceRepeatedly -----------------------------------------------------

struct ReplaceCase {
  const char* name;
  std::string text, pattern, replacement, expected;
  friend void PrintTo(const ReplaceCase& c, std::ostream* out) { *out << c.name; }
};

class ReplaceRepeatedlyTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceRepeatedlyTest, Replaces) {
  const ReplaceCase& c = GetParam();
  EXPECT_EQ(ReplaceRepeatedly(c.text, c.pattern, c.replacement), c.expected);
}

// SearchesFromStartEachPass takes three passes: "aaab" becomes "aab", then "ab", then "b"; a
// single sweep would stop at "aab". In StopsAfterThousandPasses each pass adds one character, so
// one "a" grows to 1001.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceRepeatedlyTest,
    ::testing::Values(ReplaceCase{"AllOccurrences", "a|b|c", "|", "\r\n", "a\r\nb\r\nc"},
                      ReplaceCase{"NoOccurrence", "abc", "|", "\r\n", "abc"},
                      ReplaceCase{"EmptyText", "", "|", "\r\n", ""},
                      ReplaceCase{"EmptyPatternLeavesText", "abc", "", "x", "abc"},
                      // Every pass searches from the start, so a replacement can form a new
                      // occurrence before the place it went.
                      ReplaceCase{"SearchesFromStartEachPass", "aaab", "ab", "b", "b"},
                      // A thousand passes at most, even when the replacement keeps the
                      // pattern alive.
                      ReplaceCase{"StopsAfterThousandPasses", "a", "a", "aa",
                                  std::string(1001, 'a')},
                      ReplaceCase{"SurplusBeyondThousandStays", std::string(1500, '|'), "|", "-",
                                  std::string(1000, '-') + std::string(500, '|')}),
    testing::CaseName());

// ----- line breaks -----------------------------------------------------------

struct LinesCase {
  const char* name;
  std::string text;
  std::vector<std::string_view> expected;
  friend void PrintTo(const LinesCase& c, std::ostream* out) { *out << c.name; }
};

class SplitLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(SplitLinesTest, Splits) {
  EXPECT_EQ(SplitLines(GetParam().text), GetParam().expected);
}

// A break ends a line and does not open another, so nothing follows the last one. CR directly
// followed by LF is one break: "\r\r\n" is a lone CR and then a pair, which gives "a" and one
// empty line, while "\n\r" counts as two breaks.
INSTANTIATE_TEST_SUITE_P(Cases, SplitLinesTest,
                         ::testing::Values(LinesCase{"Empty", "", {}},
                                           LinesCase{"NoBreak", "a", {"a"}},
                                           LinesCase{"CrLf", "a\r\nb\r\n", {"a", "b"}},
                                           LinesCase{"LfOnly", "a\nb\n", {"a", "b"}},
                                           LinesCase{"CrOnly", "a\rb\r", {"a", "b"}},
                                           LinesCase{"LfCrIsTwoBreaks", "a\n\rb", {"a", "", "b"}},
                                           LinesCase{"LfCrAtEnd", "a\n\r", {"a", ""}},
                                           LinesCase{"CrCrLf", "a\r\r\n", {"a", ""}},
                                           LinesCase{"OnlyBreak", "\r\n", {""}},
                                           LinesCase{"LeadingBreaks", "\n\na", {"", "", "a"}}),
                         testing::CaseName());

// ----- ParseMappingLines ----------------------------------------------------

struct ParseCase {
  const char* name;
  std::string text;
  std::vector<MappingEntry> expected;
  friend void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }
};

class ParseMappingLinesTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseMappingLinesTest, GivesRows) {
  MappingTable table;
  ParseMappingLines(table, GetParam().text);
  EXPECT_EQ(table.Rows, GetParam().expected);
}

// The first separator ends the port, the others split the rest, and one empty last piece is
// dropped. So "a|||" has the rest "||", which makes three empty pieces and leaves two fields.
// Blanks are kept as text, empty lines give no row, and a NUL ends the whole text, not just its
// line.
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseMappingLinesTest,
    ::testing::Values(
        ParseCase{"EmptyLocalHost", "8080||80|10.0.0.5", {{"8080", {"", "80", "10.0.0.5"}}}},
        ParseCase{"EmptyLastFieldDropped", "8080|a|80|", {{"8080", {"a", "80"}}}},
        ParseCase{"OnlyOneEmptyPieceDropped", "a|||", {{"a", {"", ""}}}},
        ParseCase{"NoSeparator", "8080", {{"8080", {}}}},
        ParseCase{"OnlySeparator", "|", {{"", {}}}},
        ParseCase{"OneEmptyField", "a||", {{"a", {""}}}},
        ParseCase{"ExtraFieldsKept", "1|2|3|4|5", {{"1", {"2", "3", "4", "5"}}}},
        ParseCase{"BlanksAreNotEmpty", "  ", {{"  ", {}}}},
        ParseCase{"NoTrimming", " a | b ", {{" a ", {" b "}}}},
        ParseCase{"HighBytesKept", "\xe9|\xff", {{"\xe9", {"\xff"}}}},
        ParseCase{"EmptyText", "", {}}, ParseCase{"EmptyLinesGiveNoRows", "\r\n\n\r\r\n", {}},
        ParseCase{"CrLfLines", "a|1\r\nb|2\r\n", {{"a", {"1"}}, {"b", {"2"}}}},
        ParseCase{"LfLines", "a|1\nb|2\n", {{"a", {"1"}}, {"b", {"2"}}}},
        ParseCase{"CrLines", "a|1\rb|2\r", {{"a", {"1"}}, {"b", {"2"}}}},
        ParseCase{"EmptyLinesBetween", "\r\na\n\n\rb\r\n", {{"a", {}}, {"b", {}}}},
        ParseCase{"NulEndsText", "a|1\0b|2\r\nc"s, {{"a", {"1"}}}},
        ParseCase{"NulFirst", "\0a|1"s, {}}),
    testing::CaseName());

TEST(ParseMappingLines, AppendsAfterExistingRows) {
  MappingTable table;
  table.Rows.push_back({"1", {"a", "2", "b"}});
  // ParseMappingLines adds to the table and never clears it, so a caller that wants the old rows
  // gone has to remove them first.
  ParseMappingLines(table, "3|c|4|d\r\n");
  EXPECT_EQ(table.Rows,
            (std::vector<MappingEntry>{{"1", {"a", "2", "b"}}, {"3", {"c", "4", "d"}}}));
}

std::string Repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(ParseMappingLines, SeparatorsBeyondTheLimitStayInLastField) {
  // "p|" then 100,003 pieces "x" joined by "|": 100,002 separators in the rest.
  const std::string line = "p|" + Repeat("x|", MaxFieldBoundaries + 2) + "x";
  MappingTable table;
  ParseMappingLines(table, line);
  ASSERT_EQ(table.Rows.size(), 1u);
  const MappingEntry& row = table.Rows[0];
  EXPECT_EQ(row.LocalPort, "p");
  // The limit of 100,000 boundaries makes 100,001 fields. Of the 100,003 pieces the first 100,000
  // get a field each, and the remaining three stay joined in the last one.
  ASSERT_EQ(row.Fields.size(), MaxFieldBoundaries + 1);
  EXPECT_EQ(row.Fields[0], "x");
  EXPECT_EQ(row.Fields[MaxFieldBoundaries - 1], "x");
  EXPECT_EQ(row.Fields.back(), "x|x|x");
}

TEST(ParseMappingLines, SurplusSeparatorKeepsOtherwiseEmptyLastField) {
  // After the separator that ends the port, 100,001 remain. The first 100,000 split the rest and
  // the surplus one becomes the text of the last field, which is then not empty and so not
  // dropped.
  const std::string line = "p" + std::string(MaxFieldBoundaries + 2, '|');
  MappingTable table;
  ParseMappingLines(table, line);
  ASSERT_EQ(table.Rows.size(), 1u);
  ASSERT_EQ(table.Rows[0].Fields.size(), MaxFieldBoundaries + 1);
  EXPECT_EQ(table.Rows[0].Fields.front(), "");
  EXPECT_EQ(table.Rows[0].Fields.back(), "|");
}

TEST(ParseMappingLines, ExactlyTheLimitDropsEmptyLastPiece) {
  // The rest holds 99,999 separators, which give as many "x" pieces and an empty one after them.
  // With no surplus separator to fill it, that last piece is dropped.
  const std::string line = "p|" + Repeat("x|", MaxFieldBoundaries - 1);
  MappingTable table;
  ParseMappingLines(table, line);
  ASSERT_EQ(table.Rows.size(), 1u);
  EXPECT_EQ(table.Rows[0].Fields, std::vector<std::string>(MaxFieldBoundaries - 1, "x"));
}

// ----- equivalence with the replacing algorithm -----------------------------

// The row of one non-empty line, computed the slow way: the rest's
// separators are turned into line breaks by repeated ReplaceRepeatedly calls
// and the result is split at line breaks.
MappingEntry ReferenceRow(std::string_view line) {
  const std::size_t first = line.find('|');
  // Without a separator the whole line is the port and the row has no fields.
  if (first == std::string_view::npos) return {std::string(line), {}};
  std::string rest(line.substr(first + 1));
  // One call replaces at most a thousand separators, so 2500 of them take three calls. Any still
  // present after ReplaceCalls calls stay in the text, which is how the reference keeps surplus
  // separators in the last field.
  for (int call = 1; call <= ReplaceCalls && rest.find('|') != std::string::npos; ++call) {
    rest = ReplaceRepeatedly(rest, "|", "\r\n");
  }
  MappingEntry row{std::string(line.substr(0, first)), {}};
  // Dropping an empty last piece needs no extra step here: "a|" has become "a\r\n", and SplitLines
  // gives no line after a final break. The line passed in must not contain breaks, as they would
  // split fields too.
  for (const std::string_view field : SplitLines(rest)) row.Fields.emplace_back(field);
  return row;
}

std::vector<std::string> EquivalenceLines() {
  std::vector<std::string> lines = {"|", "a|", "a||", "||||", "a|b", "|a|b|"};
  // Separator counts around the per-call pass limit, so that the reference
  // needs a second and a third ReplaceRepeatedly call.
  for (const std::size_t count : {999u, 1000u, 1001u, 1999u, 2000u, 2001u, 2500u}) {
    // The three shapes end in text, consist of empty pieces only, and end in an empty piece after
    // filled ones.
    lines.push_back("p|" + Repeat("ab|", count) + "end");
    lines.push_back("p|" + Repeat("|", count));
    lines.push_back("p|" + Repeat("x|", count));
  }
  std::mt19937 random(20240611);  // fixed seed: the same lines on every run
  // Three of the six characters are separators, so about half of each line is, and runs of them
  // make empty fields common.
  const std::string alphabet = "||| ab";
  for (int i = 0; i < 300; ++i) {
    // Adding 1 keeps the line from being empty, which would give no row at all. The last 20 lines
    // can reach 5000 characters, enough for more than a thousand separators. The raw generator
    // output is used because the standard fixes its sequence, unlike that of the library's
    // distributions.
    std::string line(1 + random() % (i < 280 ? 40 : 5000), ' ');
    for (char& c : line) c = alphabet[random() % alphabet.size()];
    lines.push_back(std::move(line));
  }
  return lines;
}

TEST(ParseMappingLines, SplitsAsRepeatedReplacingWould) {
  for (const std::string& line : EquivalenceLines()) {
    MappingTable table;
    ParseMappingLines(table, line);
    // Has to stop the test on failure, because the next check reads row 0.
    ASSERT_EQ(table.Rows.size(), 1u) << line;
    ASSERT_EQ(table.Rows[0], ReferenceRow(line)) << "line of " << line.size() << " bytes";
  }
}

}  // namespace
}  // namespace kestro
