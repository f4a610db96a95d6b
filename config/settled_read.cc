#include "config/settled_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

namespace kestro {

namespace {

std::string SystemReason() {
  return std::strerror(errno);
}

// Closes the descriptor when the read ends, whichever way.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  // Nothing was written through it: a close error has nothing to tell.
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// How long ago the file was last changed, by the system's clock; negative
// for a time in the future (a clock that was set back).
std::chrono::nanoseconds Age(const struct stat& info) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::chrono::seconds(now.tv_sec - info.st_mtim.tv_sec) +
         std::chrono::nanoseconds(now.tv_nsec - info.st_mtim.tv_nsec);
}

enum class Attempt { kRead, kChanging, kFailed };

Attempt ReadOnce(const std::string& path, const SettledRead& how, std::string& bytes,
                 std::string& why) {
  // O_NONBLOCK: opening a FIFO without a writer would wait for one.
  OpenFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.Get() < 0) {
    why = SystemReason();
    return Attempt::kFailed;
  }
  struct stat before {};
  if (::fstat(file.Get(), &before) != 0) {
    why = SystemReason();
    return Attempt::kFailed;
  }
  if (!S_ISREG(before.st_mode)) {
    why = "not a regular file";
    return Attempt::kFailed;
  }
  const auto tooLarge = [&] {
    why = "larger than the limit of " + std::to_string(how.maxBytes) + " bytes";
    return Attempt::kFailed;
  };
  if (static_cast<std::size_t>(before.st_size) > how.maxBytes) return tooLarge();
  const std::chrono::nanoseconds age = Age(before);
  if (age >= std::chrono::nanoseconds::zero() && age < how.settle) {
    std::this_thread::sleep_for(how.settle - age);
    return Attempt::kChanging;
  }
  bytes.clear();
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(file.Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      why = SystemReason();
      return Attempt::kFailed;
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > how.maxBytes) return tooLarge();
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  struct stat after {};
  struct stat named {};
  if (::fstat(file.Get(), &after) != 0 || ::stat(path.c_str(), &named) != 0) {
    // Renamed away or removed while it was read: the next attempt sees
    // what is there now.
    return Attempt::kChanging;
  }
  if (!SameFile(before, after) || !SameFile(before, named) ||
      bytes.size() != static_cast<std::size_t>(before.st_size)) {
    std::this_thread::sleep_for(how.settle);
    return Attempt::kChanging;
  }
  if (!bytes.empty() && bytes.back() != '\n' && bytes.back() != '\r') {
    why = "its last line has no line end, so it may still be being written";
    return Attempt::kFailed;
  }
  return Attempt::kRead;
}

}  // namespace

std::string ReadSettledFile(const std::string& path, const SettledRead& how, std::string& bytes) {
  for (int attempt = 0; attempt < how.attempts; ++attempt) {
    std::string why;
    switch (ReadOnce(path, how, bytes, why)) {
      case Attempt::kRead:
        return {};
      case Attempt::kFailed:
        return why;
      case Attempt::kChanging:
        break;
    }
  }
  return "it kept changing while it was read";
}

}  // namespace kestro
