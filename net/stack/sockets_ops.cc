#include "net/stack/sockets_ops.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "net/stack/error_numbers.h"
#include "net/stack/socket_types.h"
#include "platform/fault_hook.h"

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

// Whether the fault plan fails this call (only ever in the fault-injection
// build); its error is then in errno, as the system's would be.
#if defined(KESTRO_FAULT_INJECTION)
bool FaultPlanned(int error) {
  if (error == 0) return false;
  errno = error;
  return true;
}
#define KESTRO_FAULT_PLANNED(call) FaultPlanned(KESTRO_FAULT_ERROR(call))
#else
#define KESTRO_FAULT_PLANNED(call) false
#endif

int FailedLookup(int gaiError) {
  t_lastError =
      gaiError == EAI_SYSTEM ? ErrorNumberFromErrno(errno) : ErrorNumberFromLookup(gaiError);
  return -1;
}

// The family numbers the layers above pass are the system's own.
static_assert(AF_INET == 2 && AF_INET6 == 10);
static_assert(kSocketNonBlocking == SOCK_NONBLOCK);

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

int SocketAddress::Port() const {
  if (Family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
}

in_addr SocketAddress::IPv4() const {
  return reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr;
}

std::string SocketAddress::IPv6Text() const {
  const auto& record = *reinterpret_cast<const sockaddr_in6*>(&storage_);
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &record.sin6_addr, text, sizeof text) == nullptr) return {};
  std::string result = text;
  if (record.sin6_scope_id != 0) {
    // The interface's name where it has one, so the text can be given back
    // to a bind or a connect on this machine.
    char name[IF_NAMESIZE] = {};
    const bool named = ::if_indextoname(record.sin6_scope_id, name) != nullptr;
    result += '%';
    result += named ? std::string(name) : std::to_string(record.sin6_scope_id);
  }
  return result;
}

std::string SocketAddress::IPText() const {
  if (Family() == AF_INET6) return IPv6Text();
  char text[INET_ADDRSTRLEN] = {};
  const in_addr address = IPv4();
  if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
  return text;
}

void SocketAddress::SetPort(int port) {
  const auto netPort = htons(static_cast<std::uint16_t>(port & 0xFFFF));
  if (Family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = netPort;
  } else {
    reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = netPort;
  }
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  return length_ == other.length_ && std::memcmp(&storage_, &other.storage_, length_) == 0;
}

std::size_t SocketAddress::Hash() const {
  // FNV-1a over the record's bytes. Peers choose their ports, so a table
  // keyed by it must bound its own size (as the session table's cap does).
  std::uint64_t hash = 14695981039346656037ULL;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&storage_);
  for (socklen_t i = 0; i < length_; ++i) hash = (hash ^ bytes[i]) * 1099511628211ULL;
  return static_cast<std::size_t>(hash);
}

SocketAddress SocketAddress::IPv4(int family, std::uint32_t addressNetOrder, int port) {
  SocketAddress address;
  auto& record = *reinterpret_cast<sockaddr_in*>(&address.storage_);
  record.sin_family = static_cast<sa_family_t>(family);
  record.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFF));
  record.sin_addr.s_addr = addressNetOrder;
  address.length_ = sizeof record;
  return address;
}

SocketAddress SocketAddress::IPv6Any(int port) {
  SocketAddress address;
  auto& record = *reinterpret_cast<sockaddr_in6*>(&address.storage_);
  record.sin6_family = AF_INET6;
  record.sin6_port = htons(static_cast<std::uint16_t>(port & 0xFFFF));
  record.sin6_addr = in6addr_any;
  address.length_ = sizeof record;
  return address;
}

namespace {

// The parts of an IPv6 text: the address, and the interface after "%" (if
// any). False when the text is not written so.
bool SplitIPv6Text(const std::string& text, in6_addr& address, std::string& scope, bool& scoped) {
  const std::size_t percent = text.find('%');
  scoped = percent != std::string::npos;
  if (::inet_pton(AF_INET6, text.substr(0, percent).c_str(), &address) != 1) return false;
  if (!scoped) return true;
  scope = text.substr(percent + 1);
  return !scope.empty();
}

// The interface a scope names: its number, or its name. 0 when there is
// no such interface.
std::uint32_t ScopeId(const std::string& scope) {
  if (std::all_of(scope.begin(), scope.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    errno = 0;
    const unsigned long number = std::strtoul(scope.c_str(), nullptr, 10);
    return errno == 0 && number <= UINT32_MAX ? static_cast<std::uint32_t>(number) : 0;
  }
  return ::if_nametoindex(scope.c_str());
}

}  // namespace

int SocketAddress::IPv6(const std::string& text, int port, SocketAddress& address) {
  SocketAddress result = IPv6Any(port);
  auto& record = *reinterpret_cast<sockaddr_in6*>(&result.storage_);
  std::string scope;
  bool scoped = false;
  if (!SplitIPv6Text(text, record.sin6_addr, scope, scoped)) return kErrInvalid;
  if (scoped) {
    const int saved = errno;
    record.sin6_scope_id = ScopeId(scope);
    errno = saved;
    if (record.sin6_scope_id == 0) return kErrAddrNotAvail;
  }
  address = result;
  return 0;
}

bool IsIPv6Text(const std::string& text) {
  in6_addr address{};
  std::string scope;
  bool scoped = false;
  return SplitIPv6Text(text, address, scope, scoped);
}

int Socket(int family, int type, int protocol) {
  if (KESTRO_FAULT_PLANNED(Socket)) return Failed();
  return Checked(::socket(family, type | SOCK_CLOEXEC, protocol));
}

int Bind(int fd, const SocketAddress& address) {
  if (KESTRO_FAULT_PLANNED(Bind)) return Failed();
  return Checked(::bind(fd, address.Data(), address.Length()));
}

int Listen(int fd, int backlog) {
  if (KESTRO_FAULT_PLANNED(Listen)) return Failed();
  return Checked(::listen(fd, backlog));
}

int Accept(int fd, SocketAddress& peer, AcceptAs mode) {
  const int flags = SOCK_CLOEXEC | (mode == AcceptAs::kNonBlocking ? SOCK_NONBLOCK : 0);
  for (;;) {
    if (KESTRO_FAULT_PLANNED(Accept)) return Failed();
    const int result = ::accept4(fd, peer.Data(), peer.LengthForFill(), flags);
    if (result >= 0) return result;
    if (errno != EINTR) return Failed();
  }
}

int Connect(int fd, const SocketAddress& address) {
  if (KESTRO_FAULT_PLANNED(Connect)) return Failed();
  return Checked(::connect(fd, address.Data(), address.Length()));
}

int ConnectWatching(int fd, const SocketAddress& address, int watchFd, int timeoutMs) {
  if (KESTRO_FAULT_PLANNED(Connect)) return Failed();
  if (::connect(fd, address.Data(), address.Length()) == 0) return 0;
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
    const int ready =
        KESTRO_FAULT_PLANNED(ConnectWatch) ? -1 : ::poll(fds, watchFd >= 0 ? 2 : 1, wait);
    if (ready == -1) {
      if (errno == EINTR) continue;
      return Failed();
    }
    if (ready == 0) continue;  // the deadline is checked above
    // Writable and nothing else: connected. A connect that failed reports
    // an error (and mostly a hang-up) beside it, whose number is asked.
    if (fds[0].revents == POLLOUT) return 0;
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
  if (KESTRO_FAULT_PLANNED(SetOption)) return Failed();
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
    const ssize_t result = KESTRO_FAULT_PLANNED(Receive)
                               ? -1
                               : ::recv(fd, buffer, static_cast<std::size_t>(length), flags);
    if (result >= 0 || errno != EINTR) return CheckedSize(result);
  }
}

int ReceiveFrom(int fd, void* buffer, int length, int flags, SocketAddress& from) {
  if (BadLength(length)) return -1;
  for (;;) {
    const ssize_t result = KESTRO_FAULT_PLANNED(Receive)
                               ? -1
                               : ::recvfrom(fd, buffer, static_cast<std::size_t>(length), flags,
                                            from.Data(), from.LengthForFill());
    if (result >= 0 || errno != EINTR) return CheckedSize(result);
  }
}

int Send(int fd, const void* buffer, int length, int flags) {
  if (BadLength(length)) return -1;
  for (;;) {
    const ssize_t result =
        KESTRO_FAULT_PLANNED(Send)
            ? -1
            : ::send(fd, buffer, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL);
    if (result >= 0 || errno != EINTR) return CheckedSize(result);
  }
}

int SendTo(int fd, const void* buffer, int length, int flags, const SocketAddress& to) {
  if (BadLength(length)) return -1;
  for (;;) {
    const ssize_t result = KESTRO_FAULT_PLANNED(Send)
                               ? -1
                               : ::sendto(fd, buffer, static_cast<std::size_t>(length),
                                          flags | MSG_NOSIGNAL, to.Data(), to.Length());
    if (result >= 0 || errno != EINTR) return CheckedSize(result);
  }
}

int SetOption(int fd, int level, int option, const void* value, int length) {
  if (BadLength(length)) return -1;
  if (KESTRO_FAULT_PLANNED(SetOption)) return Failed();
  return Checked(::setsockopt(fd, level, option, value, static_cast<socklen_t>(length)));
}

int Shutdown(int fd, int how) {
  if (KESTRO_FAULT_PLANNED(Shutdown)) return Failed();
  return Checked(::shutdown(fd, how));
}

// Never retried on EINTR: on Linux the descriptor is gone whatever close()
// reports, and a retry could close a descriptor another thread just opened.
// A planned failure comes after the real close, as on Linux, where the
// descriptor is released whatever close() reports.
int Close(int fd) {
  const int result = ::close(fd);
  if (result == 0 && KESTRO_FAULT_PLANNED(Close)) return Failed();
  return Checked(result);
}

int PeerName(int fd, SocketAddress& address) {
  return Checked(::getpeername(fd, address.Data(), address.LengthForFill()));
}

int SockName(int fd, SocketAddress& address) {
  return Checked(::getsockname(fd, address.Data(), address.LengthForFill()));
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
    const ssize_t result = KESTRO_FAULT_PLANNED(Splice)
                               ? -1
                               : ::splice(fdIn, nullptr, fdOut, nullptr,
                                          static_cast<std::size_t>(length), SPLICE_F_MOVE);
    if (result >= 0 || errno != EINTR) return CheckedSize(result);
  }
}

int MakePipe(int fds[2], int& capacity) {
  if (KESTRO_FAULT_PLANNED(Pipe) || ::pipe2(fds, O_CLOEXEC) == -1) return Failed();
  // A larger pipe moves more per call; where the system refuses the size,
  // the pipe keeps its default.
  const int size = ::fcntl(fds[1], F_SETPIPE_SZ, capacity);
  capacity = size > 0 ? size : ::fcntl(fds[1], F_GETPIPE_SZ);
  if (capacity <= 0) capacity = 4096;
  return 0;
}

int EpollCreate() {
  if (KESTRO_FAULT_PLANNED(EpollCreate)) return Failed();
  return Checked(::epoll_create1(EPOLL_CLOEXEC));
}

int EpollControl(int epollFd, int operation, int fd, epoll_event* event) {
  // Only an addition can fail on a working set (ENOMEM, ENOSPC): changing or
  // removing a watched descriptor allocates nothing, so the plan fails
  // additions alone.
  if (operation == EPOLL_CTL_ADD && KESTRO_FAULT_PLANNED(EpollControl)) return Failed();
  return Checked(::epoll_ctl(epollFd, operation, fd, event));
}

int EpollWait(int epollFd, epoll_event* events, int maxEvents, int timeoutMs) {
  for (;;) {
    const int result =
        KESTRO_FAULT_PLANNED(EpollWait) ? -1 : ::epoll_wait(epollFd, events, maxEvents, timeoutMs);
    if (result >= 0 || errno != EINTR) return Checked(result);
  }
}

int MakeEventCounter() {
  if (KESTRO_FAULT_PLANNED(EventCounter)) return Failed();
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

int MakeTimer() {
  if (KESTRO_FAULT_PLANNED(Timer)) return Failed();
  return Checked(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
}

int SetTimer(int fd, int intervalMs) {
  const timespec interval{intervalMs / 1000, (intervalMs % 1000) * 1000000L};
  const itimerspec setting{interval, interval};  // an all-zero value disarms it
  return Checked(::timerfd_settime(fd, 0, &setting, nullptr));
}

void DrainTimer(int fd) {
  std::uint64_t expirations = 0;
  while (::read(fd, &expirations, sizeof expirations) == -1 && errno == EINTR) {
  }
}

int ReceiveMessages(int fd, mmsghdr* messages, unsigned count) {
  for (;;) {
    const int result = KESTRO_FAULT_PLANNED(ReceiveBatch)
                           ? -1
                           : ::recvmmsg(fd, messages, count, MSG_DONTWAIT, nullptr);
    if (result >= 0 || errno != EINTR) return Checked(result);
  }
}

int SendMessages(int fd, mmsghdr* messages, unsigned count) {
  for (;;) {
    const int result = KESTRO_FAULT_PLANNED(SendBatch)
                           ? -1
                           : ::sendmmsg(fd, messages, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (result >= 0 || errno != EINTR) return Checked(result);
  }
}

int Poll(pollfd* fds, std::size_t count, int timeoutMs) {
  if (KESTRO_FAULT_PLANNED(Poll)) return Failed();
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

int LookupAddresses(const std::string& host, std::vector<SocketAddress>& addresses) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (const int planned = KESTRO_FAULT_ERROR(Lookup); planned != 0) {
    return FailedLookup(planned);
  }
  const int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  if (result != 0) return FailedLookup(result);
  const std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  std::vector<SocketAddress> found;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    const bool usable = (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) &&
                        entry->ai_addr != nullptr && entry->ai_addrlen <= sizeof(sockaddr_storage);
    if (!usable) continue;
    SocketAddress address;
    std::memcpy(address.Data(), entry->ai_addr, entry->ai_addrlen);
    *address.LengthForFill() = entry->ai_addrlen;
    found.push_back(address);
  }
  if (found.empty()) return FailedLookup(EAI_NONAME);
  // IPv4 first, as the only family once was: a name that has an IPv4
  // address is reached over IPv4 exactly as before.
  std::stable_partition(found.begin(), found.end(),
                        [](const SocketAddress& address) { return address.Family() == AF_INET; });
  addresses = std::move(found);
  return 0;
}

int NameOfAddress(const SocketAddress& address, std::string& name) {
  char host[NI_MAXHOST] = {};
  const int result =
      ::getnameinfo(address.Data(), address.Length(), host, sizeof host, nullptr, 0, NI_NAMEREQD);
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
