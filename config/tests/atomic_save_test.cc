// Saving replaces the settings file as a whole or not at all.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <ostream>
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

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Owner&) const = default;
};

Owner OwnerOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  return {st.st_uid, st.st_gid};
}

bool RunningAsRoot() {
  return ::geteuid() == 0;
}

// The ordinary user the tests act as when they run as root: root may write
// any file, so what an ordinary user may not do is tried as "nobody".
Owner OrdinaryUser() {
  if (!RunningAsRoot()) return {::geteuid(), ::getegid()};
  const passwd* nobody = ::getpwnam("nobody");
  return nobody ? Owner{nobody->pw_uid, nobody->pw_gid} : Owner{65534, 65534};
}

// Runs `body` in a child process as OrdinaryUser() and returns what it
// returned (0 to 99), or 100 and more when the child failed otherwise.
int RunAsOrdinaryUser(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return 100;
  if (child == 0) {
    if (RunningAsRoot()) {
      const Owner user = OrdinaryUser();
      if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) {
        ::_exit(101);
      }
    }
    int result = 102;
    try {
      result = body();
    } catch (...) {
      result = 103;
    }
    ::_exit(result);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 104;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 105;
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
  WriteBytes(FilePath(), OldContent);
  if (RunningAsRoot()) {  // root writes into read-only directories: save as another user
    const Owner user = OrdinaryUser();
    ASSERT_EQ(::chown(FilePath().c_str(), user.uid, user.gid), 0);
  }
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0555), 0);
  const int shown = RunAsOrdinaryUser([&] {
    SaveSettings(NewTable(), dir_.Path(), sink_);
    return sink_.Shown == std::vector<Message>{SaveFailed} ? 1 : 50;
  });
  ::chmod(dir_.Path().c_str(), 0755);
  EXPECT_EQ(shown, 1) << "1: the save failure shown, 50: some other messages";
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

// Saving as an ordinary user into a directory everyone may write: a file
// that could not be written in place is never replaced, and neither is one
// whose owner the save could not keep.
struct RefusedCase {
  const char* name;
  bool needsRoot;  // the file belongs to root, so only root can set it up
  mode_t fileMode;
  friend void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }
};

class RefusedSaveTest : public AtomicSaveTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSaveTest, KeepsTheFileUntouched) {
  const RefusedCase& c = GetParam();
  if (c.needsRoot && !RunningAsRoot()) GTEST_SKIP() << "needs root to make a root-owned file";
  WriteBytes(FilePath(), OldContent);
  if (!c.needsRoot && RunningAsRoot()) {
    const Owner user = OrdinaryUser();
    ASSERT_EQ(::chown(FilePath().c_str(), user.uid, user.gid), 0);
  }
  ASSERT_EQ(::chmod(FilePath().c_str(), c.fileMode), 0);
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0777), 0);
  const Owner owner = OwnerOf(FilePath());

  const int shown = RunAsOrdinaryUser([&] {
    SaveSettings(NewTable(), dir_.Path(), sink_);
    return sink_.Shown == std::vector<Message>{SaveFailed} ? 1 : 50;
  });

  EXPECT_EQ(shown, 1) << "1: the save failure shown, 50: some other messages";
  EXPECT_EQ(ReadBytes(FilePath()), OldContent);
  EXPECT_EQ(PermissionBits(FilePath()), c.fileMode);
  EXPECT_EQ(OwnerOf(FilePath()), owner);
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"Kestro.cfg"});
}

INSTANTIATE_TEST_SUITE_P(AtomicSave, RefusedSaveTest,
                         ::testing::Values(RefusedCase{"ReadOnlyOwnFile", false, 0444},
                                           RefusedCase{"ReadOnlyRootFile", true, 0444},
                                           RefusedCase{"OwnerOnlyRootFile", true, 0644},
                                           // Writable in place, but a replacement would belong to
                                           // the saving user: refused rather than taken over.
                                           RefusedCase{"OtherUsersWritableFile", true, 0666}),
                         testing::CaseName());

// Root may write any file in place, so root's save goes ahead even over a
// read-only file; the replacement keeps the old owner, group and mode.
TEST_F(AtomicSaveTest, RootReplacesAFileKeepingItsOwnerGroupAndMode) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root";
  const Owner user = OrdinaryUser();
  for (const mode_t mode : {mode_t{0444}, mode_t{0640}}) {
    WriteBytes(FilePath(), OldContent);
    ASSERT_EQ(::chown(FilePath().c_str(), user.uid, user.gid), 0);
    ASSERT_EQ(::chmod(FilePath().c_str(), mode), 0);
    SaveSettings(NewTable(), dir_.Path(), sink_);
    EXPECT_TRUE(sink_.Shown.empty());
    EXPECT_EQ(ReadBytes(FilePath()), NewContent);
    EXPECT_EQ(OwnerOf(FilePath()), user) << std::oct << mode;
    EXPECT_EQ(PermissionBits(FilePath()), mode);
  }
}

TEST_F(AtomicSaveTest, FifoInTheWayIsNotReplaced) {
  ASSERT_EQ(::mkfifo(FilePath().c_str(), 0644), 0);
  SaveSettings(NewTable(), dir_.Path(), sink_);  // must not hang on the FIFO either
  EXPECT_EQ(sink_.Shown, std::vector<Message>{SaveFailed});
  struct stat st {};
  ASSERT_EQ(::lstat(FilePath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"Kestro.cfg"});
}

// A directory this user may write and enter but not read: the rename works,
// opening the directory to flush it does not. The new file is in place, so
// the save succeeded and says nothing.
TEST_F(AtomicSaveTest, DirectoryFlushFailureAfterTheRenameIsNoFailure) {
  WriteBytes(FilePath(), OldContent);
  if (RunningAsRoot()) {
    const Owner user = OrdinaryUser();
    ASSERT_EQ(::chown(FilePath().c_str(), user.uid, user.gid), 0);
  }
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0333), 0);

  const int shown = RunAsOrdinaryUser([&] {
    SaveSettings(NewTable(), dir_.Path(), sink_);
    return static_cast<int>(sink_.Shown.size());
  });

  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(ReadBytes(FilePath()), NewContent);
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"Kestro.cfg"});
}

}  // namespace
}  // namespace kestro
