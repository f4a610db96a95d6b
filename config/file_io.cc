#include "config/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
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

  mode_t mode = 0;
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else if (errno == ENOENT) {
    mode = 0666 & ~CurrentUmask();
  } else {
    return LastError();
  }

  std::string name = (slash == std::string::npos ? "" : directory) + "." + base + ".XXXXXX";
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.Valid()) return LastError();
  TemporaryName temporary(name);

  if (auto error = WriteAll(fd.Get(), bytes)) return error;
  if (::fchmod(fd.Get(), mode) != 0) return LastError();
  if (::fsync(fd.Get()) != 0) return LastError();
  if (auto error = fd.Close()) return error;
  if (::rename(temporary.Path().c_str(), target.c_str()) != 0) return LastError();
  temporary.Release();

  // Make the rename itself durable. When this fails the new content is
  // already in place and cannot be taken back, but it may not survive a
  // crash, so the failure is still reported.
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return LastError();
  if (::fsync(dir.Get()) != 0) return LastError();
  return dir.Close();
}

}  // namespace kestro
