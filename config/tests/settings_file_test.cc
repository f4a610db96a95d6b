/*
 * Pins down how a mapping table is read from and written to the settings file, down to its exact
 * bytes. The tests share a fixture with a scratch directory and a recording sink; they pass these
 * to the load or save call, then compare the table, the file or the messages shown. The load tests
 * start from a table that already holds data, while the round trips load into a fresh one and
 * compare it with what was saved.
 */
#include "config/settings_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/tests/test_support.h"
#include "platform/exception.h"

namespace kestro {
namespace {

using namespace std::string_literals;
using testing::Message;
using testing::ReadBytes;
using testing::RecordingSink;
using testing::ScratchDirectory;
using testing::WriteBytes;

const Message LoadFailed{"Failed to load the settings!", "Error"};
const Message SaveFailed{"Failed to save the settings!", "Error"};

// What the table holds before a load, so that every test can see what the
// load replaced and what it left alone.
MappingTable TableBeforeLoad() {
  MappingTable table;
  table.Rows = {{"1111", {"in", "22", "memory"}}};
  // The ports and host differ from those in the range lines of the load cases, so a kept value
  // cannot pass for one that was read. The switch starts on, so a load that should turn it off
  // shows.
  table.Range = {true, "1", "2", "kept-host"};
  return table;
}

// GoogleTest builds a new fixture for each test, so no file or message carries over. Within one
// test the sink keeps adding up, so a check at the end covers the earlier calls too.
class SettingsFileTest : public ::testing::Test {
 protected:
  std::string FilePath() const { return dir_.Path() + "Kestro.cfg"; }

  ScratchDirectory dir_;
  RecordingSink sink_;
};

// ----- loading --------------------------------------------------------------

struct LoadCase {
  // Becomes part of the test's name through CaseName, so it must be unique and made of letters and
  // digits.
  const char* name;
  // A std::string and not a C string, because some cases hold a NUL that would otherwise cut the
  // contents short.
  std::string file;
  std::vector<MappingEntry> rows;
  RangeRule range;
  // True expects exactly one LoadFailed message, false expects none.
  bool failed;
  friend void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }
};

// The empty field in the middle of the 8080 row must survive as "": dropping it would move 80 into
// the first position.
const std::string Example = "0|No|0|\r\n8080||80|10.0.0.5\r\n2525|192.168.1.2|25|10.0.0.6\r\n";
const std::vector<MappingEntry> ExampleRows = {{"8080", {"", "80", "10.0.0.5"}},
                                               {"2525", {"192.168.1.2", "25", "10.0.0.6"}}};
// An empty last field is dropped on reading, so the empty range host of the
// example does not replace the one in memory.
const RangeRule ExampleRange{false, "0", "0", "kept-host"};
// Follows TableBeforeLoad(), but ExampleRange and the short range line cases repeat "2" and
// "kept-host" by hand and must be changed along with it.
const RangeRule Unchanged = TableBeforeLoad().Range;

class LoadSettingsTest : public SettingsFileTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadSettingsTest, ReadsFile) {
  const LoadCase& c = GetParam();
  WriteBytes(FilePath(), c.file);
  MappingTable table = TableBeforeLoad();
  LoadSettings(table, dir_.Path(), sink_);
  EXPECT_EQ(table.Rows, c.rows);
  EXPECT_EQ(table.Range, c.range);
  EXPECT_EQ(sink_.Shown, c.failed ? std::vector<Message>{LoadFailed} : std::vector<Message>{});
}

// The failing cases all expect no rows and the old range rule: a failed load still drops the rows
// held before. Literals with a NUL need the s suffix to keep what follows it. NulFirst is joined
// from two pieces because "\0" directly before the digit 0 would be read as one octal escape,
// losing that digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadSettingsTest,
    ::testing::Values(
        LoadCase{"Example", Example, ExampleRows, ExampleRange, false},
        LoadCase{"LfOnly", "0|No|0|\n8080||80|10.0.0.5\n2525|192.168.1.2|25|10.0.0.6\n",
                 ExampleRows, ExampleRange, false},
        LoadCase{"CrOnly", "0|No|0|\r8080||80|10.0.0.5\r2525|192.168.1.2|25|10.0.0.6\r",
                 ExampleRows, ExampleRange, false},
        LoadCase{"NoFinalBreak", "0|No|0|\r\n8080||80|10.0.0.5\r\n2525|192.168.1.2|25|10.0.0.6",
                 ExampleRows, ExampleRange, false},
        LoadCase{"OnlyRangeLine", "0|No|0|\r\n", {}, ExampleRange, false},
        LoadCase{"FullRangeLine",
                 "100|Yes|200|10.0.0.9\r\n",
                 {},
                 {true, "100", "200", "10.0.0.9"},
                 false},
        LoadCase{"LowerCaseYesIsOff", "100|yes|200|h\r\n", {}, {false, "100", "200", "h"}, false},
        LoadCase{"UpperCaseYesIsOff", "100|YES|200|h\r\n", {}, {false, "100", "200", "h"}, false},
        // A short range line sets only the fields it has; the switch reads
        // as off without a second field.
        LoadCase{"RangeLineWithoutLastPort", "5|Yes\r\n", {}, {true, "5", "2", "kept-host"}, false},
        LoadCase{"RangeLineAlone", "5\r\n", {}, {false, "5", "2", "kept-host"}, false},
        // A blank first line is skipped: the first row becomes the range rule.
        LoadCase{"BlankFirstLine",
                 "\r\n8080|a|80|h\r\n2525|b|25|h2\r\n",
                 {{"2525", {"b", "25", "h2"}}},
                 {false, "8080", "80", "h"},
                 false},
        // A NUL is never written: read up to it, the file would lose every
        // row after it without a word.
        LoadCase{"NulInALaterLine", "0|No|0|h\r\n\0"s + "9|a|9|b\r\n", {}, Unchanged, true},
        LoadCase{"NulInsideARow", "0|No|0|h\r\n9|a\0|9|b\r\n"s, {}, Unchanged, true},
        LoadCase{"ExtraFieldsKept",
                 "0|No|0|h\r\n1|2|3|4|5\r\n",
                 {{"1", {"2", "3", "4", "5"}}},
                 {false, "0", "0", "h"},
                 false},
        // Nothing to take the range rule from: the rows are gone, the range
        // rule stays.
        LoadCase{"EmptyFile", "", {}, Unchanged, true},
        LoadCase{"OnlyEmptyLines", "\r\n\n\r\r\n", {}, Unchanged, true},
        LoadCase{"NulFirst", "\0"s + "0|No|0|h\r\n", {}, Unchanged, true}),
    testing::CaseName());

// A missing file is no failure: unlike an unreadable one, it leaves even the rows in place and
// shows nothing.
TEST_F(SettingsFileTest, NoFileChangesNothing) {
  MappingTable table = TableBeforeLoad();
  LoadSettings(table, dir_.Path(), sink_);
  EXPECT_EQ(table, TableBeforeLoad());
  EXPECT_TRUE(sink_.Shown.empty());
}

TEST_F(SettingsFileTest, UnreadableFileIsALoadFailure) {
  std::filesystem::create_directory(FilePath());  // exists, but read() fails
  MappingTable table = TableBeforeLoad();
  LoadSettings(table, dir_.Path(), sink_);
  EXPECT_TRUE(table.Rows.empty());
  EXPECT_EQ(table.Range, Unchanged);
  EXPECT_EQ(sink_.Shown, std::vector<Message>{LoadFailed});
}

// ----- saving ---------------------------------------------------------------

TEST_F(SettingsFileTest, WritesEveryLineWithCrLf) {
  MappingTable table;
  table.Range = {false, "0", "0", ""};
  table.Rows = ExampleRows;
  SaveSettings(table, dir_.Path(), sink_);
  EXPECT_EQ(ReadBytes(FilePath()), Example);

  // This save goes over the first one's file and is shorter, 33 bytes after 58, so a leftover tail
  // would show up in the comparison.
  table.Range = {true, "1000", "1010", "10.0.0.7"};
  table.Rows = {{"1", {"2", "3", "4", "5"}}};  // positions from 3 on are not saved
  SaveSettings(table, dir_.Path(), sink_);
  EXPECT_EQ(ReadBytes(FilePath()), "1000|Yes|1010|10.0.0.7\r\n1|2|3|4\r\n");
  EXPECT_TRUE(sink_.Shown.empty());
}

TEST_F(SettingsFileTest, ShortRowFailsBeforeAnythingIsWritten) {
  WriteBytes(FilePath(), "old\r\n");
  for (const std::vector<std::string>& fields : {std::vector<std::string>{}, {"a"}, {"a", "80"}}) {
    MappingTable table;
    // The complete row comes first, so a save that wrote rows as it went would have begun writing
    // before it met the short one.
    table.Rows = {{"1", {"a", "1", "h"}}, {"8080", fields}};
    try {
      SaveSettings(table, dir_.Path(), sink_);
      ADD_FAILURE() << "a row of " << fields.size() << " fields was saved";
    } catch (const EListError& error) {
      // The index is 2, the last position a saved row needs, even when the row has no fields at
      // all.
      EXPECT_EQ(error.Message(), "List index out of bounds (2)");
    }
  }
  EXPECT_EQ(ReadBytes(FilePath()), "old\r\n");
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"Kestro.cfg"});
  EXPECT_TRUE(sink_.Shown.empty());
}

TEST_F(SettingsFileTest, ShortRowCreatesNoFile) {
  MappingTable table;
  table.Rows = {{"8080", {"a", "80"}}};
  EXPECT_THROW(SaveSettings(table, dir_.Path(), sink_), EListError);
  EXPECT_TRUE(dir_.Entries().empty());
}

TEST_F(SettingsFileTest, RoundTripKeepsTable) {
  MappingTable saved;
  saved.Range = {true, "3000", "3100", "10.1.1.1"};
  // Covers blanks around a port, empty fields and a byte that is not valid UTF-8. The last row is
  // written as "|||x"; its last field is filled because an empty one would be dropped on reading.
  saved.Rows = {{"8080", {"", "80", "10.0.0.5"}},
                {" 25 ", {"192.168.1.2", "", "mail\xe9"}},
                {"", {"", "", "x"}}};
  SaveSettings(saved, dir_.Path(), sink_);
  MappingTable loaded;
  LoadSettings(loaded, dir_.Path(), sink_);
  EXPECT_EQ(loaded, saved);
  EXPECT_TRUE(sink_.Shown.empty());
}

TEST_F(SettingsFileTest, RoundTripBeyondSixteenBitRowCounts) {
  MappingTable saved;
  saved.Range = {false, "0", "0", "h"};
  // In 16 bits 65537 wraps to 1, so a narrow count would keep a single row.
  const int rows = 65536 + 1;  // one more than a 16-bit count can hold
  saved.Rows.reserve(rows);
  for (int i = 0; i < rows; ++i) saved.Rows.push_back({std::to_string(i), {"", "80", "h"}});
  SaveSettings(saved, dir_.Path(), sink_);
  MappingTable loaded;
  LoadSettings(loaded, dir_.Path(), sink_);
  EXPECT_EQ(loaded, saved);
}

TEST_F(SettingsFileTest, SeparatorInAFieldSplitsItOnReading) {
  MappingTable saved;
  saved.Range = {false, "0", "0", "h"};
  // Nothing escapes the separator: "a|b" comes back as two fields, which pushes 80 and h one
  // position further on, so this table does not survive a round trip.
  saved.Rows = {{"8080", {"a|b", "80", "h"}}};
  SaveSettings(saved, dir_.Path(), sink_);
  EXPECT_EQ(ReadBytes(FilePath()), "0|No|0|h\r\n8080|a|b|80|h\r\n");
  MappingTable loaded;
  LoadSettings(loaded, dir_.Path(), sink_);
  EXPECT_EQ(loaded.Rows, (std::vector<MappingEntry>{{"8080", {"a", "b", "80", "h"}}}));
}

TEST_F(SettingsFileTest, FileAtAnyPathRoundTrips) {
  const std::string path = dir_.Path() + "elsewhere.cfg";
  MappingTable saved;
  saved.Range = {false, "0", "0", "h"};
  saved.Rows = ExampleRows;
  // Takes the full path of the file, where SaveSettings takes the directory.
  SaveSettingsFile(saved, path, sink_);
  EXPECT_EQ(ReadBytes(path), "0|No|0|h\r\n8080||80|10.0.0.5\r\n2525|192.168.1.2|25|10.0.0.6\r\n");
  MappingTable loaded;
  LoadSettingsFile(loaded, path, sink_);
  EXPECT_EQ(loaded, saved);
  EXPECT_TRUE(sink_.Shown.empty());
}

TEST_F(SettingsFileTest, LoadedBareLineFileIsSavedWithCrLf) {
  // Mixes a lone CR and a lone LF in one file; both must count as line ends.
  WriteBytes(FilePath(), "0|No|0|h\r8080||80|10.0.0.5\n");
  MappingTable table;
  LoadSettings(table, dir_.Path(), sink_);
  SaveSettings(table, dir_.Path(), sink_);
  EXPECT_EQ(ReadBytes(FilePath()), "0|No|0|h\r\n8080||80|10.0.0.5\r\n");
}

}  // namespace
}  // namespace kestro
