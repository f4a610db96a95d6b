#include "config/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace kestro {

namespace {

std::error_code LastError() {
  return {errno, std::generic_category()};
}

// Owns a file descriptor; Close() reports the error a final close can carry
// (on some file systems the write-back failure surfaces only there).
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    // Reached only on a path that already failed; that failure is the one
    // reported, so a further close error is deliberately dropped.
    if (fd_ >= 0) ::close(fd_);
  }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

  std::error_code Close() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? std::error_code() : LastError();
  }

 private:
  int fd_;
};

// Removes the temporary file unless it was renamed into place.
class TemporaryName {
 public:
  explicit TemporaryName(std::string path) : path_(std::move(path)) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() {
    // Best effort on a path that already failed; its error is the one reported.
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::string& Path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

std::error_code WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);  // never loop without progress
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The process's file-creation mask, read without changing it: umask() can
// only be queried by setting it, which would race with any other thread that
// creates a file meanwhile. Where the kernel does not tell, assume the
// strictest mask so a new settings file is never more open than intended.
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Umask:") {
      unsigned mask = 0;
      if (status >> std::oct >> mask) return static_cast<mode_t>(mask & 0777);
      break;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 077;
}

// Where the bytes really go: through a symbolic link to the file it names,
// so that replacing the file does not replace the link. A link that names
// nothing is replaced like a file.
std::string ResolveTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  return resolved ? std::string(resolved.get()) : path;
}

// The save refuses whatever writing the file in place would refuse: a
// rename needs only write access to the directory, so without this check a
// read-only file, or one owned by another user, would be replaced. The
// kernel answers for this process, so a file marked read-only stays so for
// an ordinary user, while root, who may write any file, may also replace it.
// A missing file is no obstacle (the directory decides); anything but a
// regular file is never replaced by one. On success `old` holds the
// existing file's status, if there is one.
std::error_code CheckWritableInPlace(const std::string& target, std::optional<struct stat>& old) {
  // Opened without O_TRUNC, which leaves the file as it is; O_NONBLOCK so a
  // FIFO without a reader fails at once instead of hanging.
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) return errno == ENOENT ? std::error_code() : LastError();
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return LastError();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  old = st;
  return fd.Close();
}

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

std::error_code ReadWholeFile(const std::string& path, std::string& bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return LastError();
  bytes.clear();
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return fd.Close();
}

std::error_code ReplaceFileAtomically(const std::string& path, std::string_view bytes) {
  const std::string target = ResolveTarget(path);
  const std::size_t slash = target.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  std::optional<struct stat> old;
  if (auto error = CheckWritableInPlace(target, old)) return error;
  const mode_t mode = old ? old->st_mode & 07777 : 0666 & ~CurrentUmask();

  std::string name = (slash == std::string::npos ? "" : directory) + "." + base + ".XXXXXX";
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.Valid()) return LastError();
  TemporaryName temporary(name);

  if (auto error = WriteAll(fd.Get(), bytes)) return error;
  // The owner first: a change of owner clears the set-id bits that the
  // permissions then restore. A file this process may write but cannot give
  // back to its owner is refused rather than taken over.
  if (old) {
    struct stat made {};
    if (::fstat(fd.Get(), &made) != 0) return LastError();
    if ((made.st_uid != old->st_uid || made.st_gid != old->st_gid) &&
        ::fchown(fd.Get(), old->st_uid, old->st_gid) != 0) {
      return LastError();
    }
  }
  if (::fchmod(fd.Get(), mode) != 0) return LastError();
  if (::fsync(fd.Get()) != 0) return LastError();
  if (auto error = fd.Close()) return error;
  if (::rename(temporary.Path().c_str(), target.c_str()) != 0) return LastError();
  temporary.Release();

  // Make the rename durable. From here on the new content is the file, so a
  // failure cannot be reported as a failed save: the old file is gone. A
  // crash before the directory reaches the disk may still bring the old one
  // back; nothing more can be done about that here, so these errors are
  // deliberately dropped.
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid() && ::fsync(dir.Get()) == 0) static_cast<void>(dir.Close());
  return {};
}

}  // namespace kestro
