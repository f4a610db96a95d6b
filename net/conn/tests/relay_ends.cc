#include "net/conn/tests/relay_ends.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace kestro::testing {

namespace {

constexpr std::chrono::seconds kHangLimit{60};

void Bound(int fd) {
  const timeval limit{static_cast<time_t>(kHangLimit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

std::pair<int, int> ConnectedPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the system picks one; getsockname then writes the real port here
  // for connect to use.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int connecting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Succeeds before accept is called, since the system completes the handshake in the listen
  // queue; one thread can do both.
  EXPECT_EQ(::connect(connecting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  for (int fd : {connecting, accepted}) {
    // As the mapper has them: urgent bytes in their place in the stream.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
    Bound(fd);
  }
  return {connecting, accepted};
}

void SendAll(int fd, std::string_view bytes, int flags) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE and kill the test
    // process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
    ASSERT_GT(sent, 0) << "send: " << errno;
    // A send may take only part of the data; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string ReceiveExactly(int fd, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::recv(fd, bytes.data() + got, count - got, 0);
    // End of data, an error and a time-out all stop here, and the caller gets a shorter string: 3
    // bytes if 3 of 4 came.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

void Reset(int fd) {
  // Lingering on with a time of 0 makes the close send a reset instead of an orderly end.
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  // dup2 closes the old socket and puts this one under its number in one step, so the owner's
  // later close does not hit a number reused elsewhere.
  const int fresh = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::dup2(fresh, fd);
  ::close(fresh);
}

}  // namespace kestro::testing
