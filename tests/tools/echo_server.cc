// kestro_test_echo: an echo server for end-to-end tests, run where the test
// needs a remote host (for example inside a network namespace).
//
//   kestro_test_echo ADDRESS FIRST_PORT LAST_PORT
//
// ADDRESS is IPv4 or IPv6.
// Listens on every port of the range, echoes each connection until it
// closes, prints "listening" once all ports are bound and runs until killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

void Echo(int fd) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t m = ::send(fd, chunk + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (m <= 0) {
        ::close(fd);
        return;
      }
      sent += m;
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kestro_test_echo ADDRESS FIRST_PORT LAST_PORT\n");
    return 2;
  }
  const int first = std::atoi(argv[2]);
  const int last = std::atoi(argv[3]);
  std::vector<pollfd> listeners;
  // An address with a colon is IPv6 (and then IPv6 only).
  const bool ipv6 = std::strchr(argv[1], ':') != nullptr;
  for (int port = first; port <= last; ++port) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length = 0;
    bool parsed = false;
    if (ipv6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(static_cast<std::uint16_t>(port));
      parsed = ::inet_pton(AF_INET6, argv[1], &v6.sin6_addr) == 1;
      length = sizeof v6;
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(static_cast<std::uint16_t>(port));
      parsed = ::inet_pton(AF_INET, argv[1], &v4.sin_addr) == 1;
      length = sizeof v4;
    }
    if (!parsed || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 128) != 0) {
      std::perror("kestro_test_echo: listen");
      return 1;
    }
    listeners.push_back({fd, POLLIN, 0});
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    if (::poll(listeners.data(), listeners.size(), -1) <= 0) continue;
    for (pollfd& listener : listeners) {
      if ((listener.revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) std::thread(Echo, fd).detach();
    }
  }
}
