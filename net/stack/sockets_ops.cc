#include "net/stack/sockets_ops.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "net/stack/error_numbers.h"

namespace kestro::sockops {

namespace {

thread_local int t_lastError = 0;

// Records errno as the thread's last error; the result every failing
// wrapper returns.
int Failed() {
  t_lastError = ErrorNumberFromErrno(errno);
  return -1;
}

int Checked(int result) {
  return result == -1 ? Failed() : result;
}

int CheckedSize(ssize_t result) {
  return result < 0 ? Failed() : static_cast<int>(result);
}

bool BadLength(int length) {
  if (length >= 0) return false;
  t_lastError = kErrInvalid;
  return true;
}

int FailedLookup(int gaiError) {
  t_lastError =
      gaiError == EAI_SYSTEM ? ErrorNumberFromErrno(errno) : ErrorNumberFromLookup(gaiError);
  return -1;
}

sockaddr* AsAddress(sockaddr_in& address) {
  return reinterpret_cast<sockaddr*>(&address);
}
const sockaddr* AsAddress(const sockaddr_in& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

struct IfAddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// Room for one servent's texts; grown on ERANGE.
constexpr std::size_t kServiceBufferStart = 1024;
constexpr std::size_t kServiceBufferMax = 1 << 20;

}  // namespace

int LastError() {
  return t_lastError;
}

void SetLastError(int number) {
  t_lastError = number;
}

int Socket(int family, int type, int protocol) {
  return Checked(::socket(family, type | SOCK_CLOEXEC, protocol));
}

int Bind(int fd, const sockaddr_in& address) {
  return Checked(::bind(fd, AsAddress(address), sizeof address));
}

int Listen(int fd, int backlog) {
  return Checked(::listen(fd, backlog));
}

int Accept(int fd, sockaddr_in& peer) {
  for (;;) {
    socklen_t length = sizeof peer;
    const int result = ::accept4(fd, AsAddress(peer), &length, SOCK_CLOEXEC);
    if (result >= 0) return result;
    if (errno != EINTR) return Failed();
  }
}

int Connect(int fd, const sockaddr_in& address) {
  return Checked(::connect(fd, AsAddress(address), sizeof address));
}

int ConnectWatching(int fd, const sockaddr_in& address, int watchFd, int timeoutMs) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return Failed();
  struct RestoreBlocking {
    int fd;
    int flags;
    ~RestoreBlocking() {
      const int saved = errno;
      ::fcntl(fd, F_SETFL, flags);
      errno = saved;
    }
  } restore{fd, flags};

  if (::connect(fd, AsAddress(address), sizeof address) == 0) return 0;
  if (errno != EINPROGRESS) return Failed();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Until the client has sent something, any event on its socket may be its
  // leaving. Once bytes are queued they keep the socket readable, so only
  // the end of its sending (a FIN), a reset or an error is watched for; a
  // hang-up and an error are reported whatever is asked.
  short watched = POLLIN | POLLRDHUP;
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return Failed();
      }
      wait = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {watchFd, watched, 0}};
    const int ready = ::poll(fds, watchFd >= 0 ? 2 : 1, wait);
    if (ready == -1) {
      if (errno == EINTR) continue;
      return Failed();
    }
    if (ready == 0) continue;  // the deadline is checked above
    if (fds[0].revents != 0) {
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == -1) return Failed();
      // A socket shut down while it connected may report no error of its own.
      if (error == 0 && (fds[0].revents & (POLLHUP | POLLERR)) != 0) error = ECONNABORTED;
      // Connected: a client that left meanwhile is the relay's to notice,
      // after it has passed on what the client sent.
      if (error == 0) return 0;
      errno = error;
      return Failed();
    }
    if ((fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      // Gone, or at least done sending. A client that only half-closed
      // might still want a reply, but the relay ends a connection at its
      // first end of data, so it would get none: give it up as well.
      errno = ECONNABORTED;
      return Failed();
    }
    if ((fds[1].revents & POLLIN) != 0) watched = POLLRDHUP;  // bytes wait for the relay
  }
}

int SetKeepAlive(int fd, int idleSeconds) {
  constexpr int kProbes = 6;
  const int on = 1;
  const int interval = std::max(1, idleSeconds / kProbes);
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == -1 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == -1 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == -1 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kProbes, sizeof kProbes) == -1) {
    return Failed();
  }
  return 0;
}

int Receive(int fd, void* buffer, int length, int flags) {
  if (BadLength(length)) return -1;
  for (;;) {
    const ssize_t result = ::recv(fd, buffer, static_cast<std::size_t>(length), flags);
    if (result >= 0 || errno != EINTR) return CheckedSize(result);
  }
}

int ReceiveFrom(int fd, void* buffer, int length, int flags, sockaddr_in& from) {
  if (BadLength(length)) return -1;
  for (;;) {
    socklen_t size = sizeof from;
    const ssize_t result =
        ::recvfrom(fd, buffer, static_cast<std::size_t>(length), flags, AsAddress(from), &size);
    if (result >= 0 || errno != EINTR) return CheckedSize(result);
  }
}

int Send(int fd, const void* buffer, int length, int flags) {
  if (BadLength(length)) return -1;
  for (;;) {
    const ssize_t result =
        ::send(fd, buffer, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL);
    if (result >= 0 || errno != EINTR) return CheckedSize(result);
  }
}

int SendTo(int fd, const void* buffer, int length, int flags, const sockaddr_in& to) {
  if (BadLength(length)) return -1;
  for (;;) {
    const ssize_t result = ::sendto(fd, buffer, static_cast<std::size_t>(length),
                                    flags | MSG_NOSIGNAL, AsAddress(to), sizeof to);
    if (result >= 0 || errno != EINTR) return CheckedSize(result);
  }
}

int SetOption(int fd, int level, int option, const void* value, int length) {
  if (BadLength(length)) return -1;
  return Checked(::setsockopt(fd, level, option, value, static_cast<socklen_t>(length)));
}

int Shutdown(int fd, int how) {
  return Checked(::shutdown(fd, how));
}

// Never retried on EINTR: on Linux the descriptor is gone whatever close()
// reports, and a retry could close a descriptor another thread just opened.
int Close(int fd) {
  return Checked(::close(fd));
}

int PeerName(int fd, sockaddr_in& address) {
  socklen_t length = sizeof address;
  return Checked(::getpeername(fd, AsAddress(address), &length));
}

int SockName(int fd, sockaddr_in& address) {
  socklen_t length = sizeof address;
  return Checked(::getsockname(fd, AsAddress(address), &length));
}

int SetNonBlocking(int fd) {
  int on = 1;
  return Checked(::ioctl(fd, FIONBIO, &on));  // one call where F_GETFL and F_SETFL take two
}

int SetBlocking(int fd) {
  int off = 0;
  return Checked(::ioctl(fd, FIONBIO, &off));
}

int Splice(int fdIn, int fdOut, int length) {
  if (BadLength(length)) return -1;
  // splice has no MSG_NOSIGNAL: a socket whose peer has gone would raise
  // SIGPIPE. The calling thread blocks it once, for good; the write then
  // fails with EPIPE like any send.
  thread_local bool pipeSignalBlocked = false;
  if (!pipeSignalBlocked) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    pipeSignalBlocked = true;
  }
  for (;;) {
    const ssize_t result =
        ::splice(fdIn, nullptr, fdOut, nullptr, static_cast<std::size_t>(length), SPLICE_F_MOVE);
    if (result >= 0 || errno != EINTR) return CheckedSize(result);
  }
}

int MakePipe(int fds[2], int& capacity) {
  if (::pipe2(fds, O_CLOEXEC) == -1) return Failed();
  // A larger pipe moves more per call; where the system refuses the size,
  // the pipe keeps its default.
  const int size = ::fcntl(fds[1], F_SETPIPE_SZ, capacity);
  capacity = size > 0 ? size : ::fcntl(fds[1], F_GETPIPE_SZ);
  if (capacity <= 0) capacity = 4096;
  return 0;
}

int EpollCreate() {
  return Checked(::epoll_create1(EPOLL_CLOEXEC));
}

int EpollControl(int epollFd, int operation, int fd, epoll_event* event) {
  return Checked(::epoll_ctl(epollFd, operation, fd, event));
}

int EpollWait(int epollFd, epoll_event* events, int maxEvents, int timeoutMs) {
  for (;;) {
    const int result = ::epoll_wait(epollFd, events, maxEvents, timeoutMs);
    if (result >= 0 || errno != EINTR) return Checked(result);
  }
}

int MakeEventCounter() {
  return Checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

void SignalEvent(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) == -1 && errno == EINTR) {
  }
}

void DrainEvent(int fd) {
  std::uint64_t count = 0;
  while (::read(fd, &count, sizeof count) == -1 && errno == EINTR) {
  }
}

int Poll(pollfd* fds, std::size_t count, int timeoutMs) {
  return Checked(::poll(fds, static_cast<nfds_t>(count), timeoutMs));
}

void ShutdownQuietly(int fd, int how) {
  const int saved = errno;
  ::shutdown(fd, how);
  errno = saved;
}

void DrainQuietly(int fd) {
  const int saved = errno;
  char scratch[16384];
  for (int turns = 0; turns < 64; ++turns) {
    if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
  }
  errno = saved;
}

void CloseQuietly(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

int LookupIPv4(const std::string& host, in_addr& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  if (result != 0) return FailedLookup(result);
  const std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr ||
        entry->ai_addrlen < sizeof(sockaddr_in)) {
      continue;
    }
    sockaddr_in found{};
    std::memcpy(&found, entry->ai_addr, sizeof found);
    address = found.sin_addr;
    return 0;
  }
  return FailedLookup(EAI_NONAME);
}

int NameOfAddress(const in_addr& address, std::string& name) {
  sockaddr_in record{};
  record.sin_family = AF_INET;
  record.sin_addr = address;
  char host[NI_MAXHOST] = {};
  const int result =
      ::getnameinfo(AsAddress(record), sizeof record, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (result != 0) return FailedLookup(result);
  name = host;
  return 0;
}

int HostName(std::string& name) {
  char buffer[250] = {};
  // The result is not examined: a name longer than the buffer comes back cut
  // off, which is all a caller could use anyway.
  ::gethostname(buffer, sizeof buffer - 1);
  name.assign(buffer, ::strnlen(buffer, sizeof buffer));
  return 0;
}

int DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == -1) return Failed();
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT32_MAX) return INT32_MAX;
  return static_cast<int>(limit.rlim_cur);
}

int InterfaceAddresses(std::vector<in_addr>& addresses) {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) == -1) return Failed();
  const std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in record{};
    std::memcpy(&record, entry->ifa_addr, sizeof record);
    addresses.push_back(record.sin_addr);
  }
  return 0;
}

int ServiceByName(const std::string& name, int& portNetOrder) {
  for (std::size_t size = kServiceBufferStart; size <= kServiceBufferMax; size *= 2) {
    std::vector<char> buffer(size);
    servent entry{};
    servent* found = nullptr;
    const int result =
        ::getservbyname_r(name.c_str(), nullptr, &entry, buffer.data(), buffer.size(), &found);
    if (result == ERANGE) continue;
    if (result != 0 || found == nullptr) return -1;
    portNetOrder = found->s_port;
    return 0;
  }
  return -1;
}

int ServiceByPort(int portNetOrder, std::vector<std::string>& names) {
  for (std::size_t size = kServiceBufferStart; size <= kServiceBufferMax; size *= 2) {
    std::vector<char> buffer(size);
    servent entry{};
    servent* found = nullptr;
    const int result =
        ::getservbyport_r(portNetOrder, nullptr, &entry, buffer.data(), buffer.size(), &found);
    if (result == ERANGE) continue;
    if (result != 0 || found == nullptr) return -1;
    names.emplace_back(found->s_name);
    for (char** alias = found->s_aliases; alias != nullptr && *alias != nullptr; ++alias) {
      names.emplace_back(*alias);
    }
    return 0;
  }
  return -1;
}

}  // namespace kestro::sockops
