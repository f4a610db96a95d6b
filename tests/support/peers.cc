/*
 * Plain blocking sockets give the tests a client, a server that runs one thread per connection,
 * and ports to bind later. A client or server turns its address text into a socket address through
 * one helper and picks the socket's family from the result. The server polls for connections on an
 * accepting thread, which starts the workers, and its destructor stops that thread before it joins
 * them. Port reservations combine a lock file with a trial bind and keep the lock's descriptor
 * open. Thread and descriptor counts come from listing directories under /proc/self.
 */
#include "tests/support/peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tests/support/lock_file.h"

namespace kestro::testing {

namespace {

sockaddr_in Loopback(int port, const char* ip = "127.0.0.1") {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &address.sin_addr);
  return address;
}

// The address record of `ip` (IPv4 or IPv6) and `port`.
socklen_t Endpoint(const std::string& ip, int port, sockaddr_storage& storage) {
  storage = {};
  if (ip.find(':') == std::string::npos) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4 = Loopback(port, ip.c_str());
    return sizeof v4;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr);
  return sizeof v6;
}

int CountEntriesOf(const char* directory) {
  DIR* dir = ::opendir(directory);
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", which every listing holds.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

RawClient::RawClient(int port, int timeoutMs) : RawClient("127.0.0.1", port, timeoutMs) {}

RawClient::RawClient(const std::string& ip, int port, int timeoutMs)
    : RawClient(ip, port, std::string(), timeoutMs) {}

// Does not throw when the bind or the connect fails: fd_ goes back to -1, which Connected()
// reports and the destructor leaves alone.
RawClient::RawClient(const std::string& ip, int port, const std::string& from, int timeoutMs) {
  sockaddr_storage address{};
  const socklen_t length = Endpoint(ip, port, address);
  fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    sockaddr_storage source{};
    // Port 0 fixes just the source address and leaves the source port to the system.
    const socklen_t sourceLength = Endpoint(from, 0, source);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sourceLength) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us. Set before
  // the connect because on Linux the send time-out bounds that call too.
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
    // write to a closed connection into an error here, where SIGPIPE would by default end the
    // whole test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

std::string RawClient::Receive(std::size_t count) {
  std::string bytes;
  char chunk[65536];
  while (bytes.size() < count) {
    // Asks for no more than is still missing, so bytes beyond `count` stay in the socket for the
    // next call. An end, an error or a time-out returns what has come so far, and the caller sees
    // a short string.
    const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

bool RawClient::ReadUntilClosed(std::string* rest) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) return true;
    // A time-out lands here as well, with another errno, and so gives false.
    if (n < 0) return errno == ECONNRESET;  // a reset also ends the connection
    if (rest != nullptr) rest->append(chunk, static_cast<std::size_t>(n));
  }
}

void RawClient::ShutdownSend() {
  ::shutdown(fd_, SHUT_WR);
}

void RawClient::Reset() {
  // Linger on with zero seconds makes close drop unsent data and send a reset instead of an
  // orderly end.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd_);
  fd_ = -1;
}

ScriptedServer::ScriptedServer(Serve serve, const char* ip, int port) : serve_(std::move(serve)) {
  sockaddr_storage address{};
  socklen_t length = Endpoint(ip, port, address);
  listenFd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Must be set before the bind. It keeps the IPv6 socket from also claiming the port for IPv4.
  if (address.ss_family == AF_INET6) {
    ::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listenFd_, 1024) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("test server cannot listen");
  }
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  // Read back from the socket, since a requested port of 0 has been replaced by one the system
  // chose.
  port_ = address.ss_family == AF_INET6
              ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
              : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  // Started last, because the loop uses the listening socket at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  // The acceptor is joined first, so workers_ can no longer grow while it is walked. Each join
  // then waits for `serve_` to return, so a script that waits for its client needs that client to
  // close first.
  stopping_ = true;
  acceptor_.join();
  ::close(listenFd_);
  std::lock_guard lock(mutex_);
  for (auto& worker : workers_) worker.join();
}

void ScriptedServer::AcceptLoop() {
  while (!stopping_) {
    pollfd wait{listenFd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ when no client comes.
    if (::poll(&wait, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the worker starts, so a client that has received anything from `serve_` is
    // already included in Accepted().
    ++accepted_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      serve_(fd);
      ::close(fd);
    });
  }
}

bool HasIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage address{};
  const socklen_t length = Endpoint("::1", 0, address);
  // Binding is the real test: a system may create IPv6 sockets and yet have no ::1 address.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  ::close(fd);
  return bound;
}

std::unique_ptr<ScriptedServer> MakeEchoServer(const char* ip, int port) {
  return std::make_unique<ScriptedServer>(
      [](int fd) {
        char chunk[65536];
        for (;;) {
          const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) return;
          std::size_t sent = 0;
          while (sent < static_cast<std::size_t>(n)) {
            const ssize_t m =
                ::send(fd, chunk + sent, static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
            if (m <= 0) return;
            sent += static_cast<std::size_t>(m);
          }
        }
      },
      ip, port);
}

namespace {

// The range the system picks outgoing connections' local ports from.
std::pair<int, int> EphemeralPorts() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  int high = 60999;
  // If the file cannot be opened, the defaults above stay.
  range >> low >> high;
  return {low, high};
}

bool FreeOnAllAddresses(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // The zeroed address means all local addresses, and SO_REUSEADDR is left off, so a listener on
  // any single IPv4 address makes this bind fail.
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// `count` consecutive ports that are free now and stay this process's: each
// is reserved under a lock that other test processes honour, and they lie
// outside the range the system hands out for outgoing connections, so no
// connection made meanwhile (some tests make thousands) takes one of them.
// The reservations last as long as the process.
int ReservePorts(int count) {
  const auto [low, high] = EphemeralPorts();
  // Below the system's range where there is room, else above it.
  int first = 10000;
  int last = low - 1;
  // With a system range of 32768 to 60999, the ports used are 10000 to 32767. With a range
  // starting at 1024 there is no room below, and the search moves to high + 1 and up.
  if (last - first < 1000) {
    first = high + 1;
    last = 65535;
  }
  const int span = last - first + 1;
  // Starting from the process id spreads parallel test processes out. With 22768 ports, process
  // 50000 starts at offset 4464, port 14464.
  const int start = static_cast<int>(::getpid() % span);
  for (int tried = 0; tried < span; tried += count) {
    const int base = first + (start + tried) % span;
    // A block must not run past the end: with last = 32767 and count = 3, base 32766 would need
    // port 32768.
    if (base + count - 1 > last) continue;
    std::vector<int> locks;
    bool taken = true;
    for (int port = base; port < base + count && taken; ++port) {
      const int lock = TryLockReservation("port-" + std::to_string(port));
      if (lock >= 0) locks.push_back(lock);
      // Probed with the lock already held, so no other process that honours the locks can claim
      // the port in between. A port that fails the probe has its lock in `locks` already, and it
      // is released below.
      taken = lock >= 0 && FreeOnAllAddresses(port);
    }
    if (taken) return base;  // the locks stay held until the process ends
    for (int lock : locks) ::close(lock);
  }
  throw std::runtime_error("no free port to reserve");
}

}  // namespace

int LocalPortOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

// Repeated calls give different ports, as the lock from an earlier call is still held and refuses
// a second one even within this process.
int UnusedPort() {
  return ReservePorts(1);
}

int FreePortRange(int count) {
  return ReservePorts(count);
}

int CountDirectoryEntries(const std::string& directory) {
  return CountEntriesOf(directory.c_str());
}

std::string RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  // Keeps the low byte of each number. The standard fixes this generator's sequence, so a seed
  // gives the same bytes on every machine.
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

int ThreadCount() {
  return CountEntriesOf("/proc/self/task");
}
bool ThreadListed(int id) {
  return ::access(("/proc/self/task/" + std::to_string(id)).c_str(), F_OK) == 0;
}
int OpenDescriptorCount() {
  return CountEntriesOf("/proc/self/fd") - 1;
}  // minus the one reading it

}  // namespace kestro::testing
