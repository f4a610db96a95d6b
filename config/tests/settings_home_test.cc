// Where the tray program's settings file lives.

#include "config/settings_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "config/tests/test_support.h"

namespace kestro {

// Stands outside the unnamed namespace because GoogleTest finds PrintTo by argument-dependent
// lookup, which searches the namespace of SettingsHome itself.
inline void PrintTo(const SettingsHome& home, std::ostream* out) {
  *out << '"' << home.Directory << '"' << (home.CreateOnSave ? " (created on save)" : "");
}

namespace {

using testing::ScratchDirectory;

const std::string Program = "/opt/kestro/";

struct HomeCase {
  const char* name;
  bool writable;
  // Null stands for an unset variable and "" for one set to nothing; both lead to the .config
  // folder under home.
  const char* xdgConfigHome;
  const char* home;
  SettingsHome expected;
};

class ChooseSettingsHomeTest : public ::testing::TestWithParam<HomeCase> {};

TEST_P(ChooseSettingsHomeTest, PicksTheDirectory) {
  const HomeCase& c = GetParam();
  EXPECT_EQ(ChooseSettingsHome(Program, c.writable, c.xdgConfigHome, c.home), c.expected);
}

// A relative configuration path counts as unset. A slash is added only where it is missing, so
// "/cfg" and "/cfg/" both give "/cfg/kestro/".
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseSettingsHomeTest,
    ::testing::Values(
        // A writable program directory wins over any configuration folder.
        HomeCase{"WritableProgramDirectory", true, "/cfg", "/home/u", {Program, false}},
        HomeCase{"ConfigHomeSet", false, "/cfg", "/home/u", {"/cfg/kestro/", true}},
        HomeCase{"ConfigHomeWithSlash", false, "/cfg/", "/home/u", {"/cfg/kestro/", true}},
        HomeCase{"ConfigHomeUnset", false, nullptr, "/home/u", {"/home/u/.config/kestro/", true}},
        HomeCase{"ConfigHomeEmpty", false, "", "/home/u", {"/home/u/.config/kestro/", true}},
        HomeCase{"ConfigHomeRelative", false, "cfg", "/home/u/", {"/home/u/.config/kestro/", true}},
        // Nowhere else to go: the program directory, where saving reports
        // its failure.
        HomeCase{"NoHomeAtAll", false, nullptr, nullptr, {Program, false}}),
    testing::CaseName());

TEST(SettingsHome, WritableDirectoryOfThisProcessKeepsTheFileThere) {
  ScratchDirectory dir;
  EXPECT_EQ(ChooseSettingsHome(dir.Path()), (SettingsHome{dir.Path(), false}));
}

TEST(SettingsHome, MissingProgramDirectoryIsNotWritable) {
  ScratchDirectory dir;
  // A program directory that does not exist counts as not writable, so the choice moves on to a
  // folder that is created on save. Which folder that is stays unchecked.
  const SettingsHome home = ChooseSettingsHome(dir.Path() + "missing/");
  EXPECT_TRUE(home.CreateOnSave);
  EXPECT_NE(home.Directory, dir.Path() + "missing/");
}

TEST(SettingsHome, CreateSettingsFolderMakesEveryMissingLevelPrivate) {
  ScratchDirectory dir;
  const std::string folder = dir.Path() + "config/kestro/";
  // The result converts to true on an error, so false means success.
  ASSERT_FALSE(CreateSettingsFolder(folder));
  // Checks the parent as well as the last folder, since both were missing before the call.
  for (const std::string& level : {dir.Path() + "config", folder}) {
    struct stat st {};
    ASSERT_EQ(::stat(level.c_str(), &st), 0) << level;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 077 keeps the group and other bits: mode 0700 leaves 0, while 0755 would leave 055
    // and fail.
    EXPECT_EQ(st.st_mode & 077, 0u) << level;
  }
  EXPECT_FALSE(CreateSettingsFolder(folder)) << "an existing folder is no error";
}

TEST(SettingsHome, CreateSettingsFolderReportsAFileInTheWay) {
  ScratchDirectory dir;
  testing::WriteBytes(dir.Path() + "config", "not a folder");
  EXPECT_TRUE(CreateSettingsFolder(dir.Path() + "config/kestro/"));
  // An existing entry is accepted only if it is a folder; here the path itself names a file.
  EXPECT_TRUE(CreateSettingsFolder(dir.Path() + "config"));
}

}  // namespace
}  // namespace kestro
