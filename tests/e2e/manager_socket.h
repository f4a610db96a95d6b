#pragma once
// The service manager's end of NOTIFY_SOCKET, for the tests: a datagram
// socket of the test's own that kestrod reports to.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace kestro::testing {

class ManagerSocket {
 public:
  // Binds `path`; a failure fails the test.
  explicit ManagerSocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof address.sun_path);
    std::copy_n(path.begin(), std::min(path.size(), sizeof address.sun_path - 1), address.sun_path);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~ManagerSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ManagerSocket(const ManagerSocket&) = delete;
  ManagerSocket& operator=(const ManagerSocket&) = delete;

  // What the environment of kestrod names it by.
  std::string Environment() const { return "NOTIFY_SOCKET=" + path_; }

  // The next message, "(nothing)" when none comes within a minute.
  std::string Next() const {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, 60000) != 1) return "(nothing)";
    char message[512];
    const ssize_t n = ::recv(fd_, message, sizeof message, 0);
    return n < 0 ? "(recv failed)" : std::string(message, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace kestro::testing
