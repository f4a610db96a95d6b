// Saving replaces the settings file as a whole or not at all.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "config/file_io.h"
#include "config/settings_file.h"
#include "config/tests/test_support.h"

namespace kestro {
namespace {

using testing::Message;
using testing::ReadBytes;
using testing::RecordingSink;
using testing::ScratchDirectory;
using testing::WriteBytes;

const Message SaveFailed{"Failed to save the settings!", "Error"};
const std::string OldContent = "0|Yes|10|old-host\r\n8080||80|10.0.0.5\r\n";

MappingTable NewTable() {
  MappingTable table;
  table.Range = {false, "0", "0", "new-host"};
  table.Rows = {{"2525", {"192.168.1.2", "25", "10.0.0.6"}}};
  return table;
}
const std::string NewContent = "0|No|0|new-host\r\n2525|192.168.1.2|25|10.0.0.6\r\n";

// Limits the size of files this process may write, so that write() fails
// with EFBIG part-way; works for root too. SIGXFSZ would otherwise end the
// process. Both are restored at the end of the scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_limit_);
    ::sigaction(SIGXFSZ, nullptr, &saved_action_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, nullptr);
    const rlimit limit{bytes, saved_limit_.rlim_max};
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
  }
  bool Ok() const { return ok_; }

 private:
  rlimit saved_limit_{};
  struct sigaction saved_action_ {};
  bool ok_ = false;
};

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;
  ~UmaskScope() { ::umask(saved_); }

 private:
  mode_t saved_;
};

mode_t PermissionBits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

class AtomicSaveTest : public ::testing::Test {
 protected:
  std::string FilePath() const { return dir_.Path() + "Kestro.cfg"; }

  ScratchDirectory dir_;
  RecordingSink sink_;
};

TEST_F(AtomicSaveTest, WriteStoppedPartWayKeepsOldFile) {
  WriteBytes(FilePath(), OldContent);
  {
    FileSizeLimit limit(16);  // shorter than the new content
    ASSERT_TRUE(limit.Ok());
    SaveSettings(NewTable(), dir_.Path(), sink_);
  }
  EXPECT_EQ(sink_.Shown, std::vector<Message>{SaveFailed});
  EXPECT_EQ(ReadBytes(FilePath()), OldContent);
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"Kestro.cfg"});  // no temporary left
}

TEST_F(AtomicSaveTest, ReplaceReportsTheWriteError) {
  FileSizeLimit limit(16);
  ASSERT_TRUE(limit.Ok());
  EXPECT_EQ(ReplaceFileAtomically(FilePath(), NewContent),
            std::error_code(EFBIG, std::generic_category()));
}

TEST_F(AtomicSaveTest, MissingDirectoryIsASaveFailure) {
  const std::string missing = dir_.Path() + "missing/";
  SaveSettings(NewTable(), missing, sink_);
  EXPECT_EQ(sink_.Shown, std::vector<Message>{SaveFailed});
  EXPECT_TRUE(dir_.Entries().empty());
}

TEST_F(AtomicSaveTest, DirectoryInTheWayKeepsItAndLeavesNoTemporary) {
  std::filesystem::create_directory(FilePath());
  SaveSettings(NewTable(), dir_.Path(), sink_);
  EXPECT_EQ(sink_.Shown, std::vector<Message>{SaveFailed});
  EXPECT_TRUE(std::filesystem::is_directory(FilePath()));
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"Kestro.cfg"});
}

TEST_F(AtomicSaveTest, ReadOnlyDirectoryKeepsOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  WriteBytes(FilePath(), OldContent);
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0555), 0);
  SaveSettings(NewTable(), dir_.Path(), sink_);
  ::chmod(dir_.Path().c_str(), 0755);
  EXPECT_EQ(sink_.Shown, std::vector<Message>{SaveFailed});
  EXPECT_EQ(ReadBytes(FilePath()), OldContent);
}

TEST_F(AtomicSaveTest, ShorterContentReplacesLongerWhole) {
  WriteBytes(FilePath(), OldContent + OldContent + OldContent);
  SaveSettings(NewTable(), dir_.Path(), sink_);
  EXPECT_TRUE(sink_.Shown.empty());
  EXPECT_EQ(ReadBytes(FilePath()), NewContent);
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"Kestro.cfg"});
}

TEST_F(AtomicSaveTest, KeepsPermissionsOfOldFile) {
  WriteBytes(FilePath(), OldContent);
  ASSERT_EQ(::chmod(FilePath().c_str(), 0604), 0);
  SaveSettings(NewTable(), dir_.Path(), sink_);
  EXPECT_EQ(PermissionBits(FilePath()), 0604u);
  EXPECT_EQ(ReadBytes(FilePath()), NewContent);
}

TEST_F(AtomicSaveTest, NewFileFollowsUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{027}}) {
    std::filesystem::remove(FilePath());
    {
      UmaskScope scope(mask);
      SaveSettings(NewTable(), dir_.Path(), sink_);
    }
    EXPECT_EQ(PermissionBits(FilePath()), 0666u & ~mask) << "umask " << std::oct << mask;
  }
  EXPECT_TRUE(sink_.Shown.empty());
}

TEST_F(AtomicSaveTest, SymbolicLinkStaysAndItsFileIsReplaced) {
  const std::string real = dir_.Path() + "real.cfg";
  WriteBytes(real, OldContent);
  std::filesystem::create_symlink("real.cfg", FilePath());
  SaveSettings(NewTable(), dir_.Path(), sink_);
  EXPECT_TRUE(sink_.Shown.empty());
  EXPECT_TRUE(std::filesystem::is_symlink(FilePath()));
  EXPECT_EQ(ReadBytes(real), NewContent);
}

}  // namespace
}  // namespace kestro
