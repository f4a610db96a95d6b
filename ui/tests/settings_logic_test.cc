/*
 * Drives SettingsLogic through its button, key, edit and close handlers and checks what they leave
 * in the mapping table, the fake view, the settings file and the restart counter. The base fixture
 * wires one logic object to a table, a view, a message sink and a scratch folder. View, sink and
 * restart callback write to one shared event log, so comparing that log checks both which effects
 * happened and in what order. The parameterised fixtures derive from the base one, so each case
 * starts with an empty table and no file.
 */
#include "ui/settings_logic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/tests/test_support.h"
#include "platform/exception.h"
#include "ui/tests/fake_settings_view.h"

namespace kestro {
namespace {

using testing::EventLog;
using testing::FakeSettingsView;
using testing::LoggingSink;
using testing::ReadBytes;
using testing::ScratchDirectory;
using testing::WriteBytes;
using F = SettingsField;

class SettingsLogicTest : public ::testing::Test {
 protected:
  // The folder string ends with its own separator, so the file name is simply appended. The path
  // stays in the scratch folder even when a test points home_ elsewhere.
  std::string FilePath() const { return dir_.Path() + "Kestro.cfg"; }
  bool FileExists() const { return std::filesystem::exists(FilePath()); }

  // Replaces the whole set of texts, so a text set earlier for another field is gone. A successful
  // Add empties these four fields, so a test that adds again has to fill them again.
  void FillAddFields(const std::string& localPort, const std::string& localHost,
                     const std::string& remotePort, const std::string& remoteHost) {
    view_.texts = {{F::LocalPort, localPort},
                   {F::LocalHost, localHost},
                   {F::RemotePort, remotePort},
                   {F::RemoteHost, remoteHost}};
  }

  // The order of the members matters: home_ takes its path from dir_, the view and the sink share
  // log_, and logic_ is built last on top of them. Members are destroyed in reverse, so logic_
  // goes before the things it uses.
  ScratchDirectory dir_;
  SettingsHome home_{dir_.Path()};
  EventLog log_;
  FakeSettingsView view_{log_};
  LoggingSink messages_{log_};
  MappingTable table_;
  int restarts_ = 0;
  // Some tests change home_ after this has run and the next save follows the change, so the logic
  // must work on the fixture's home_ and not on a copy.
  SettingsLogic logic_{table_, view_, messages_, home_, [this] {
                         ++restarts_;
                         log_.push_back("restart");
                       }};
};

// ----- Add --------------------------------------------------------------

struct AddCase {
  const char* name;
  std::string localPort, localHost, remotePort, remoteHost;
  friend void PrintTo(const AddCase& c, std::ostream* out) { *out << c.name; }
};

class AddWithRequiredFieldEmpty : public SettingsLogicTest,
                                  public ::testing::WithParamInterface<AddCase> {};

TEST_P(AddWithRequiredFieldEmpty, DoesNothingAndKeepsTheTexts) {
  const AddCase& c = GetParam();
  // A row is its local port followed by local host, remote port and remote host; here the local
  // host is empty.
  table_.Rows = {{"1", {"", "2", "h"}}};
  const MappingTable before = table_;
  FillAddFields(c.localPort, c.localHost, c.remotePort, c.remoteHost);
  // Unlike a successful Add, a refused one must leave the fields filled.
  const auto texts = view_.texts;

  logic_.cmdAddClick();

  EXPECT_EQ(table_, before);
  EXPECT_EQ(view_.texts, texts);
  EXPECT_TRUE(log_.empty()) << "no message, no focus change";
}

INSTANTIATE_TEST_SUITE_P(Fields, AddWithRequiredFieldEmpty,
                         ::testing::Values(AddCase{"LocalPort", "", "lh", "80", "10.0.0.5"},
                                           AddCase{"RemotePort", "8080", "lh", "", "10.0.0.5"},
                                           AddCase{"RemoteHost", "8080", "lh", "80", ""},
                                           AddCase{"AllEmpty", "", "", "", ""}),
                         testing::CaseName());

TEST_F(SettingsLogicTest, AddAppendsTheFieldsAsTheyAreAndEmptiesThem) {
  table_.Rows = {{"1", {"", "2", "h"}}};
  view_.ShowTable(table_);
  // The blanks around the hosts must survive into the row: Add trims nothing.
  FillAddFields("8080", " lh ", "80", "10.0.0.5 ");

  logic_.cmdAddClick();

  const std::vector<MappingEntry> rows = {{"1", {"", "2", "h"}},
                                          {"8080", {" lh ", "80", "10.0.0.5 "}}};
  EXPECT_EQ(table_.Rows, rows);
  EXPECT_EQ(view_.shown.Rows, rows);
  for (const F field : {F::LocalPort, F::LocalHost, F::RemotePort, F::RemoteHost}) {
    EXPECT_EQ(view_.FieldText(field), "") << testing::FieldName(field);
  }
}

TEST_F(SettingsLogicTest, AddWithEmptyLocalHostStoresAnEmptyFieldThatIsSaved) {
  FillAddFields("8080", "", "80", "10.0.0.5");
  logic_.cmdAddClick();
  ASSERT_EQ(table_.Rows.size(), 1u);
  EXPECT_EQ(table_.Rows[0], (MappingEntry{"8080", {"", "80", "10.0.0.5"}}));

  logic_.cmdOKClick();
  // The first line of the file is the range: first port, Yes or No, last port, host. Each row
  // follows on its own line, and an empty field leaves two separators side by side. The zeros are
  // the defaults that OK writes into the empty range ports.
  EXPECT_EQ(ReadBytes(FilePath()), "0|No|0|\r\n8080||80|10.0.0.5\r\n");
}

TEST_F(SettingsLogicTest, AddAcceptsDuplicates) {
  for (int i = 0; i < 2; ++i) {
    FillAddFields("8080", "", "80", "h");
    logic_.cmdAddClick();
  }
  EXPECT_EQ(table_.Rows.size(), 2u);
  EXPECT_EQ(table_.Rows[0], table_.Rows[1]);
}

// ----- Remove ------------------------------------------------------------

MappingTable FiveRows() {
  MappingTable table;
  // Each row's local port is its index plus one, so the ports left over tell which indexes were
  // deleted.
  for (const char* port : {"1", "2", "3", "4", "5"}) table.Rows.push_back({port, {"", "9", "h"}});
  return table;
}

std::vector<std::string> LocalPorts(const MappingTable& table) {
  std::vector<std::string> ports;
  for (const MappingEntry& row : table.Rows) ports.push_back(row.LocalPort);
  return ports;
}

struct RemoveCase {
  const char* name;
  std::vector<int> selected;
  std::vector<std::string> left;
  friend void PrintTo(const RemoveCase& c, std::ostream* out) { *out << c.name; }
};

class RemoveSelected : public SettingsLogicTest,
                       public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(RemoveSelected, DeletesExactlyTheSelectedRowsInOneGo) {
  table_ = FiveRows();
  view_.ShowTable(table_);
  view_.selected = GetParam().selected;
  logic_.cmdDelClick();
  EXPECT_EQ(LocalPorts(table_), GetParam().left);
  if (!GetParam().selected.empty()) {
    EXPECT_EQ(LocalPorts(view_.shown), GetParam().left);
  }
}

// The selections hold indexes from before the deletion, in any order. Deleting them one by one as
// listed would shift the later ones: with {4, 0, 2}, removing 4 and then 0 leaves ports 2, 3, 4,
// and index 2 would then hit port 4 and leave 2 and 3 instead of 2 and 4. With {1, 3}, port 5
// would go instead of port 4.
INSTANTIATE_TEST_SUITE_P(Selections, RemoveSelected,
                         ::testing::Values(RemoveCase{"NonAdjacent", {1, 3}, {"1", "3", "5"}},
                                           RemoveCase{
                                               "NonAdjacentUnordered", {4, 0, 2}, {"2", "4"}},
                                           RemoveCase{"Adjacent", {1, 2}, {"1", "4", "5"}},
                                           RemoveCase{"All", {0, 1, 2, 3, 4}, {}},
                                           RemoveCase{"None", {}, {"1", "2", "3", "4", "5"}}),
                         testing::CaseName());

// The list is the table: Add appends one line and Remove deletes the
// selected ones, so the other lines keep their selection; OK changes no row
// and leaves the list alone. Only a load rebuilds it.
TEST_F(SettingsLogicTest, AddRemoveAndOkKeepTheListAndItsSelection) {
  table_ = FiveRows();
  logic_.Reload();  // no file: the table stays, the list shows it
  // Counted after the load, so that only a rebuild by Add, Remove or OK would change the number.
  const int rebuilds = view_.rebuilds;
  view_.selected = {1, 3};
  FillAddFields("6", "", "9", "h");
  logic_.cmdAddClick();
  EXPECT_EQ(view_.selected, (std::vector<int>{1, 3}));
  EXPECT_EQ(LocalPorts(view_.shown), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));

  // Indexes 1 and 3 are the rows with ports 2 and 4; the line just added sits at the end and
  // shifts neither.
  logic_.cmdDelClick();
  EXPECT_EQ(LocalPorts(table_), (std::vector<std::string>{"1", "3", "5", "6"}));
  EXPECT_EQ(LocalPorts(view_.shown), LocalPorts(table_));

  view_.selected = {2};
  logic_.cmdOKClick();
  EXPECT_EQ(view_.selected, std::vector<int>{2});
  EXPECT_EQ(view_.rebuilds, rebuilds);
}

TEST_F(SettingsLogicTest, RemoveOnAnEmptyTableChangesNothing) {
  logic_.cmdDelClick();
  EXPECT_TRUE(table_.Rows.empty());
}

// ----- range check box and fields ----------------------------------------

TEST_F(SettingsLogicTest, CheckBoxSwitchesTheRangeAndItsFieldsButKeepsTheirTexts) {
  table_.Range = {false, "1000", "1100", "h"};
  logic_.chkRangeClick(true);
  EXPECT_TRUE(table_.Range.Enabled);
  EXPECT_TRUE(view_.rangeFieldsEnabled);

  logic_.chkRangeClick(false);
  EXPECT_EQ(table_.Range, (RangeRule{false, "1000", "1100", "h"}));
  EXPECT_FALSE(view_.rangeFieldsEnabled);
}

TEST_F(SettingsLogicTest, EditedRangeFieldsGoStraightIntoTheTable) {
  logic_.RangeFieldEdited(F::RangeFrom, "1000");
  logic_.RangeFieldEdited(F::RangeTo, "1249");
  logic_.RangeFieldEdited(F::RangeHost, "10.0.0.9");
  // A field outside the range is ignored: its text reaches neither the range nor the rows.
  logic_.RangeFieldEdited(F::LocalPort, "not a range field");
  EXPECT_EQ(table_.Range, (RangeRule{false, "1000", "1249", "10.0.0.9"}));
  EXPECT_TRUE(table_.Rows.empty());
}

// ----- OK ----------------------------------------------------------------

struct OkRangeCase {
  const char* name;
  RangeRule range;
  std::string message;
  friend void PrintTo(const OkRangeCase& c, std::ostream* out) { *out << c.name; }
};

class OkWithBadRange : public SettingsLogicTest,
                       public ::testing::WithParamInterface<OkRangeCase> {};

TEST_P(OkWithBadRange, ShowsTheMessageAndChangesNothing) {
  table_.Rows = {{"8080", {"", "80", "h"}}};
  table_.Range = GetParam().range;
  const MappingTable before = table_;

  logic_.cmdOKClick();

  // The message is the only event, so the range is tested before the window is hidden. It also
  // comes before the "0" defaults, as the unchanged table shows.
  EXPECT_EQ(log_, EventLog{"Error: " + GetParam().message});
  EXPECT_TRUE(view_.visible);
  EXPECT_EQ(table_, before) << "no \"0\" defaults either";
  EXPECT_FALSE(FileExists());
  EXPECT_EQ(restarts_, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, OkWithBadRange,
    ::testing::Values(
        OkRangeCase{"Ports251",
                    {true, "1000", "1250", "h"},
                    "Port range can have only 250 ports at maximum for memory/resource reasons."},
        OkRangeCase{"OnePort", {true, "1000", "1000", "h"}, "Invalid port range specified!"},
        OkRangeCase{"Reversed", {true, "2000", "1000", "h"}, "Invalid port range specified!"},
        OkRangeCase{"EmptyHostComesFirst",
                    {true, "", "1000", ""},
                    "No remote host for port range entered!"},
        OkRangeCase{"FirstEmpty", {true, "", "1000", "h"}, "Port range missing!"},
        OkRangeCase{"FirstZero", {true, "0", "1000", "h"}, "Port range missing!"},
        OkRangeCase{"LastEmpty", {true, "1000", "", "h"}, "Port range missing!"}),
    testing::CaseName());

TEST_F(SettingsLogicTest, OkAcceptsARangeOf250PortsAndSavesIt) {
  // Both ends count: 1249 - 1000 + 1 = 250 ports, the largest range allowed.
  table_.Range = {true, "1000", "1249", "10.0.0.9"};
  logic_.cmdOKClick();
  EXPECT_EQ(ReadBytes(FilePath()), "1000|Yes|1249|10.0.0.9\r\n");
  EXPECT_EQ(log_, (EventLog{"hide", "restart"}));
}

struct RangeOffCase {
  const char* name;
  RangeRule range;
  RangeRule after;
  std::string file;
  friend void PrintTo(const RangeOffCase& c, std::ostream* out) { *out << c.name; }
};

class OkWithRangeOff : public SettingsLogicTest,
                       public ::testing::WithParamInterface<RangeOffCase> {};

// With the range off, OK replaces just the empty ports: {"abc", ""} becomes {"abc", "0"}, and
// "abc" reaches the file unchanged. An empty host gets no default, so the saved line ends in a
// bare separator.
TEST_P(OkWithRangeOff, RunsNoRangeTestAndWritesZeroIntoEmptyPorts) {
  table_.Range = GetParam().range;
  logic_.cmdOKClick();
  EXPECT_EQ(table_.Range, GetParam().after);
  EXPECT_EQ(view_.shown.Range, GetParam().after) << "the fields show the \"0\"";
  EXPECT_EQ(ReadBytes(FilePath()), GetParam().file);
  EXPECT_EQ(log_, (EventLog{"hide", "restart"}));
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, OkWithRangeOff,
    ::testing::Values(
        RangeOffCase{"AllEmpty", {false, "", "", ""}, {false, "0", "0", ""}, "0|No|0|\r\n"},
        RangeOffCase{
            "FirstEmpty", {false, "", "1249", ""}, {false, "0", "1249", ""}, "0|No|1249|\r\n"},
        // Whatever the fields hold, nothing is tested.
        RangeOffCase{"Nonsense", {false, "abc", "", ""}, {false, "abc", "0", ""}, "abc|No|0|\r\n"},
        RangeOffCase{"Reversed",
                     {false, "2000", "1000", ""},
                     {false, "2000", "1000", ""},
                     "2000|No|1000|\r\n"}),
    testing::CaseName());

TEST_F(SettingsLogicTest, OkRestartsEvenWhenSavingFails) {
  // The home's second field keeps the fixture's value here, so the missing folder is not made and
  // the save fails; the next test sets that field to true.
  home_.Directory = dir_.Path() + "no-such-folder/";
  table_.Rows = {{"8080", {"", "80", "h"}}};
  // The window is hidden before the save is tried, and the failure's message comes before the
  // restart.
  logic_.cmdOKClick();
  EXPECT_EQ(log_, (EventLog{"hide", "Error: Failed to save the settings!", "restart"}));
}

// In the user's configuration folder the file may have no folder yet: the
// first save makes it; until then there is simply no file to load.
TEST_F(SettingsLogicTest, OkCreatesAConfigurationFolderThatIsNotThereYet) {
  home_ = {dir_.Path() + "config/kestro/", true};
  // Loading from a missing folder must be silent: the log compared below holds no error message.
  logic_.Reload();
  table_.Rows = {{"8080", {"", "80", "h"}}};
  logic_.cmdOKClick();
  EXPECT_EQ(ReadBytes(home_.Directory + "Kestro.cfg"), "0|No|0|\r\n8080||80|h\r\n");
  EXPECT_EQ(log_, (EventLog{"hide", "restart"}));
}

// The second row has only two fields, so reading index 2, the remote host, raises. By then OK has
// hidden the window and has written and shown the "0" defaults, and these effects stay. The first
// row is complete, yet no file may be left behind, so the rows have to be read before the file is
// created.
TEST_F(SettingsLogicTest, OkOnAShortRowRaisesAfterTheDefaultsWithNothingSavedOrRestarted) {
  table_.Rows = {{"8080", {"", "80", "h"}}, {"8081", {"a", "81"}}};
  view_.ShowTable(table_);
  try {
    logic_.cmdOKClick();
    FAIL() << "the short row's failure must escape OK";
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (2)");
  }
  EXPECT_FALSE(view_.visible);
  EXPECT_EQ(table_.Range, (RangeRule{false, "0", "0", ""}));
  EXPECT_EQ(view_.shown.Range, table_.Range);
  EXPECT_FALSE(FileExists());
  EXPECT_EQ(log_, EventLog{"hide"}) << "no message from OK itself, no restart";

  // Removing the row and pressing OK again succeeds.
  view_.selected = {1};
  logic_.cmdDelClick();
  logic_.cmdOKClick();
  EXPECT_EQ(ReadBytes(FilePath()), "0|No|0|\r\n8080||80|h\r\n");
  // Counts the second OK only; the first one raised before its restart.
  EXPECT_EQ(restarts_, 1);
}

// ----- keys ----------------------------------------------------------------

struct KeyCase {
  const char* name;
  F field;
  char32_t key;
  KeyVerdict verdict;
  friend void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }
};

class KeyFilter : public SettingsLogicTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyFilter, PassesOrDiscardsTheCharacter) {
  EXPECT_EQ(logic_.KeyPress(GetParam().field, GetParam().key), GetParam().verdict);
}

constexpr auto Pass = KeyVerdict::Pass;
constexpr auto Discard = KeyVerdict::Discard;

// Every port field with the same table of characters.
std::vector<KeyCase> PortFieldCases() {
  // "/" and ":" are the direct neighbours of "0" and "9" in the character table, so they catch a
  // range test that is off by one at either end. Backspace is the one control character that
  // passes, since a port field must still allow deleting. Digits of other scripts guard against a
  // test that accepts whatever Unicode calls a digit.
  const struct {
    const char* name;
    char32_t key;
    KeyVerdict verdict;
  } keys[] = {
      {"Zero", U'0', Pass},
      {"Five", U'5', Pass},
      {"Nine", U'9', Pass},
      {"Backspace", 8, Pass},
      {"Slash", U'/', Discard},
      {"Colon", U':', Discard},
      {"Letter", U'a', Discard},
      {"Capital", U'Z', Discard},
      {"Blank", U' ', Discard},
      {"Minus", U'-', Discard},
      {"Plus", U'+', Discard},
      {"Tab", 9, Discard},
      {"Escape", 27, Discard},
      {"Delete", 127, Discard},
      {"CtrlV", 22, Discard},
      {"Nul", 0, Discard},
      {"EAcute", U'\u00e9', Discard},
      {"ArabicDigit", U'\u0661', Discard},  // a digit, but not "0" to "9"
      {"FullwidthDigit", U'\uff11', Discard},
  };
  const struct {
    const char* name;
    F field;
  } fields[] = {{"LocalPort", F::LocalPort},
                {"RemotePort", F::RemotePort},
                {"RangeFrom", F::RangeFrom},
                {"RangeTo", F::RangeTo}};
  static std::vector<std::string> names;  // gtest keeps the case names by pointer
  // The cases point into these strings, and a growing vector would move them and leave the
  // pointers dangling. The reserve makes room for all 19 * 4 = 76 names up front. It covers a
  // single call, because the vector is static and a second call would append to the same names.
  names.reserve(std::size(keys) * std::size(fields));
  std::vector<KeyCase> cases;
  for (const auto& field : fields) {
    for (const auto& key : keys) {
      names.push_back(std::string(field.name) + key.name);
      cases.push_back({names.back().c_str(), field.field, key.key, key.verdict});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(PortFields, KeyFilter, ::testing::ValuesIn(PortFieldCases()),
                         testing::CaseName());

// Host fields pass every character tried here, Enter (13) included. Only the verdict is checked;
// what Enter does besides is checked by EnterAction.
INSTANTIATE_TEST_SUITE_P(HostFields, KeyFilter,
                         ::testing::Values(KeyCase{"LocalHostLetter", F::LocalHost, U'a', Pass},
                                           KeyCase{"LocalHostBlank", F::LocalHost, U' ', Pass},
                                           KeyCase{"LocalHostEnter", F::LocalHost, 13, Pass},
                                           KeyCase{"RemoteHostDot", F::RemoteHost, U'.', Pass},
                                           KeyCase{"RemoteHostEnter", F::RemoteHost, 13, Pass},
                                           KeyCase{"RemoteHostEAcute", F::RemoteHost, U'\u00e9',
                                                   Pass},
                                           KeyCase{"RangeHostLetter", F::RangeHost, U'x', Pass},
                                           KeyCase{"RangeHostEnter", F::RangeHost, 13, Pass}),
                         testing::CaseName());

struct EnterCase {
  const char* name;
  F field;
  KeyVerdict verdict;
  EventLog log;
  friend void PrintTo(const EnterCase& c, std::ostream* out) { *out << c.name; }
};

class EnterAction : public SettingsLogicTest, public ::testing::WithParamInterface<EnterCase> {};

// Verdict and action are independent: a port field discards Enter and still moves the focus, while
// a host field lets the key through. An action placed behind the filter would never run in a port
// field.
TEST_P(EnterAction, RunsBeforeTheFilter) {
  FillAddFields("8080", "", "80", "10.0.0.5");
  EXPECT_EQ(logic_.KeyPress(GetParam().field, EnterKey), GetParam().verdict);
  EXPECT_EQ(log_, GetParam().log);
}

// RemoteHost and RangeTo are left out because Enter performs Add and OK there, which have tests of
// their own. In RangeHost, Enter just passes and causes no event.
INSTANTIATE_TEST_SUITE_P(
    Fields, EnterAction,
    ::testing::Values(EnterCase{"LocalPort", F::LocalPort, Discard, {"focus LocalHost"}},
                      EnterCase{"LocalHost", F::LocalHost, Pass, {"focus RemotePort"}},
                      EnterCase{"RemotePort", F::RemotePort, Discard, {"focus RemoteHost"}},
                      EnterCase{"RangeFrom", F::RangeFrom, Discard, {"focus RangeTo"}},
                      EnterCase{"RangeHost", F::RangeHost, Pass, {}}),
    testing::CaseName());

TEST_F(SettingsLogicTest, EnterInTheRemoteHostFieldPerformsAdd) {
  FillAddFields("8080", "", "80", "10.0.0.5");
  EXPECT_EQ(logic_.txtRemoteHostKeyPress(EnterKey), Pass);
  EXPECT_EQ(table_.Rows, (std::vector<MappingEntry>{{"8080", {"", "80", "10.0.0.5"}}}));
  EXPECT_EQ(view_.FieldText(F::LocalPort), "");
}

TEST_F(SettingsLogicTest, EnterInTheLastPortFieldPerformsOk) {
  // The key is discarded like any other non-digit, but OK has run in full by the time the verdict
  // is returned.
  EXPECT_EQ(logic_.txtRangeToKeyPress(EnterKey), Discard);
  EXPECT_EQ(ReadBytes(FilePath()), "0|No|0|\r\n");
  EXPECT_EQ(log_, (EventLog{"hide", "restart"}));
}

// The row lacks its remote host, so OK raises. The key handler must not swallow the exception, and
// its caller then gets no verdict.
TEST_F(SettingsLogicTest, EnterInTheLastPortFieldLetsOksFailureEscape) {
  table_.Rows = {{"8081", {"a", "81"}}};
  EXPECT_THROW(logic_.txtRangeToKeyPress(EnterKey), EListError);
  EXPECT_FALSE(FileExists());
}

TEST_F(SettingsLogicTest, OtherKeysRunNoAction) {
  FillAddFields("8080", "", "80", "10.0.0.5");
  // The filled Add fields make a wrongly triggered Add visible as a row in the table. The 10 among
  // the keys is a line feed, which must not count as Enter.
  for (const F field : {F::LocalPort, F::LocalHost, F::RemotePort, F::RemoteHost, F::RangeFrom,
                        F::RangeTo, F::RangeHost}) {
    for (const char32_t key : {U'1', U'a', char32_t{10}, char32_t{8}}) logic_.KeyPress(field, key);
  }
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(table_.Rows.empty());
}

// ----- Cancel, close request, reload -----------------------------------------

TEST_F(SettingsLogicTest, CancelWithAFileDropsTheAddedRowsAndRestartsNothing) {
  WriteBytes(FilePath(), "0|No|0|\r\n8080||80|10.0.0.5\r\n");
  logic_.Reload();
  FillAddFields("9090", "", "90", "h");
  logic_.cmdAddClick();
  ASSERT_EQ(table_.Rows.size(), 2u);

  // Cancel reads the file again, so the saved row returns and the one added since the load is
  // lost.
  logic_.cmdCancelClick();

  const std::vector<MappingEntry> rows = {{"8080", {"", "80", "10.0.0.5"}}};
  EXPECT_EQ(table_.Rows, rows);
  EXPECT_EQ(view_.shown.Rows, rows);
  EXPECT_EQ(log_, EventLog{"hide"});
  EXPECT_EQ(restarts_, 0);
}

// With no file there is nothing to read back, so Cancel leaves the table as edited, and the next
// OK saves the pending row.
TEST_F(SettingsLogicTest, CancelWithoutAFileKeepsTheRowsForALaterOk) {
  FillAddFields("9090", "", "90", "h");
  logic_.cmdAddClick();
  logic_.cmdCancelClick();
  EXPECT_EQ(table_.Rows.size(), 1u);
  EXPECT_FALSE(FileExists());
  EXPECT_EQ(restarts_, 0);

  logic_.cmdOKClick();
  EXPECT_EQ(ReadBytes(FilePath()), "0|No|0|\r\n9090||90|h\r\n");
  EXPECT_EQ(restarts_, 1);
}

TEST_F(SettingsLogicTest, CancelKeepsARangeHostThatTheFileHoldsEmpty) {
  WriteBytes(FilePath(), "0|No|0|\r\n");
  table_.Range = {true, "1000", "1100", "typed-host"};
  logic_.cmdCancelClick();
  // The file's line sets the switch and both ports, but its empty host does not overwrite the host
  // in the table.
  EXPECT_EQ(table_.Range, (RangeRule{false, "0", "0", "typed-host"}));
  EXPECT_FALSE(view_.rangeFieldsEnabled);
}

// A file that exists but holds only empty lines empties the table and gives a message, whereas a
// missing file does neither.
TEST_F(SettingsLogicTest, CancelWithAnUnreadableFileShowsTheLoadMessage) {
  WriteBytes(FilePath(), "\r\n\r\n");
  table_.Rows = {{"8080", {"", "80", "h"}}};
  logic_.cmdCancelClick();
  EXPECT_TRUE(table_.Rows.empty());
  EXPECT_EQ(log_, (EventLog{"hide", "Error: Failed to load the settings!"}));
}

TEST_F(SettingsLogicTest, ReloadFollowsTheRangeSwitchWithTheFields) {
  WriteBytes(FilePath(), "1000|Yes|1100|h\r\n");
  // The load must switch the range fields itself, since no check box click happens here.
  logic_.Reload();
  EXPECT_TRUE(table_.Range.Enabled);
  EXPECT_TRUE(view_.rangeFieldsEnabled);
  EXPECT_EQ(view_.shown.Range, (RangeRule{true, "1000", "1100", "h"}));
}

TEST_F(SettingsLogicTest, CloseRequestOnlyHidesAndKeepsThePendingEdits) {
  FillAddFields("9090", "", "90", "h");
  logic_.cmdAddClick();
  const MappingTable before = table_;

  // False refuses the close, so the window is merely hidden. The row added before stays in the
  // table, unsaved.
  EXPECT_FALSE(logic_.FormCloseQuery());

  EXPECT_FALSE(view_.visible);
  EXPECT_EQ(table_, before);
  EXPECT_FALSE(FileExists());
  EXPECT_EQ(restarts_, 0);
}

}  // namespace
}  // namespace kestro
