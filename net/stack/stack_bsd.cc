#include "net/stack/stack_bsd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>

#include "net/stack/error_numbers.h"
#include "net/stack/exceptions.h"
#include "net/stack/sockets_ops.h"
#include "platform/integer_conversion.h"

namespace kestro {

// A const at namespace scope is private to its file by default; the extern declarations in
// stack.h, seen first, make these visible to other files.
const int kLevelSocket = SOL_SOCKET;
const int kOptionReuseAddr = SO_REUSEADDR;
const int kOptionOobInline = SO_OOBINLINE;
const int kLevelTcp = IPPROTO_TCP;
const int kOptionNoDelay = TCP_NODELAY;
const int kLevelIp = IPPROTO_IP;
const int kOptionBindAddressNoPort = IP_BIND_ADDRESS_NO_PORT;
const int kLevelIPv6 = IPPROTO_IPV6;
const int kOptionV6Only = IPV6_V6ONLY;

namespace {

// The largest payload of one IPv4 UDP datagram.
constexpr std::int32_t kDatagramLimit = 65507;
// The call set this stack offers (1.1, major in the low byte).
constexpr std::uint16_t kInterfaceVersion = 0x0101;

IPv4Bytes BytesOf(const in_addr& address) {
  IPv4Bytes bytes{};
  std::memcpy(bytes.data(), &address.s_addr, bytes.size());
  return bytes;
}

// What poll() is asked for, and what counts as ready, per list: read, write,
// except. A hang-up, an error or a descriptor that is no longer open makes a
// socket readable and writable: the next call on it returns at once and
// tells the caller what happened, so nobody waits on a socket that is gone.
// The except list reports urgent data and errors (a failed connect).
constexpr short kAsked[3] = {POLLIN, POLLOUT, POLLPRI};
// poll() reports these three whether asked for or not, which is why kAsked leaves them out.
constexpr short kGone = POLLHUP | POLLERR | POLLNVAL;
// The except row lacks POLLHUP, so a mere hang-up does not count as an exception. The rows follow
// the order of the lists in SockSelect.
constexpr short kReady[3] = {POLLIN | kGone, POLLOUT | kGone, POLLPRI | POLLERR | POLLNVAL};

// poll() until something is ready, the time is up or the wait fails. An
// interrupted wait goes on with the time that is left.
int WaitForEvents(pollfd* fds, std::size_t count, int timeout) {
  using Clock = std::chrono::steady_clock;
  const bool infinite = timeout == InfiniteWait;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout);
  int wait = infinite ? -1 : timeout;
  for (;;) {
    const int result = sockops::Poll(fds, count, wait);
    if (result >= 0 || sockops::LastError() != kErrInterrupted) return result;
    if (!infinite) {
      // With 1000 ms asked and a signal after 300 ms, the next wait is 700 ms. Rounding up keeps a
      // remaining 0.4 ms from becoming 0; once the time is past, one last poll collects what is
      // ready.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
  }
}

void ClearLists(TIdSocketList* const (&lists)[3]) {
  for (TIdSocketList* list : lists) {
    if (list != nullptr) list->Clear();
  }
}

}  // namespace

// VersionInfo dereferences versionInfo_ unchecked, so it is filled here. The descriptor limit is
// read once and not followed later.
TIdStackBsd::TIdStackBsd() {
  auto version = std::make_unique<TIdStackVersion>();
  version->DatagramLimit = kDatagramLimit;
  version->SocketLimit = sockops::DescriptorLimit();
  version->HighestVersion = kInterfaceVersion;
  version->UsableVersion = kInterfaceVersion;
  version->Description = "BSD sockets of the system library";
  version->Status = "Running";
  version->StackName = "BSD sockets";
  versionInfo_ = std::move(version);
}

TIdStackBsd::~TIdStackBsd() = default;

void TIdStackBsd::RefreshLocalAddresses() {
  if (!addressList_) addressList_ = std::make_unique<std::vector<std::string>>();
  // Emptied before the system is asked, so if CheckResult throws, the list is empty rather than
  // out of date.
  addressList_->clear();
  std::vector<in_addr> addresses;
  CheckResult(sockops::InterfaceAddresses(addresses));
  for (const in_addr& address : addresses) addressList_->push_back(AddressToText(BytesOf(address)));
}

std::string TIdStackBsd::FirstLocalAddress() {
  const std::vector<std::string>& list = LocalAddressList();
  if (list.empty()) throw EListError(0);
  return list.front();
}

// Asks the system on each call; addressList_ only backs the returned reference. The next call
// refills the same vector, so copy it to keep it.
const std::vector<std::string>& TIdStackBsd::LocalAddressList() {
  if (!addressList_) addressList_ = std::make_unique<std::vector<std::string>>();
  RefreshLocalAddresses();
  return *addressList_;
}

// False means the number is already in the last error, so a caller can return kSocketError at
// once. That happens in the IPv6 branch; on the IPv4 path a part that is no integer throws
// EConvertError instead. SockBind alone sets emptyIsAny.
bool TIdStackBsd::Record(int family, const std::string& ip, int port, bool emptyIsAny,
                         sockops::SocketAddress& record) {
  if (family == kAddressFamilyInet6 && emptyIsAny && ip.empty()) {
    record = sockops::SocketAddress::IPv6Any(port);
    return true;
  }
  if (family == kAddressFamilyInet6 && sockops::IsIPv6Text(ip)) {
    const int error = sockops::SocketAddress::IPv6(ip, port, record);
    // The number comes back as the result, so it is recorded here: "fe80::1%eth9" gives 10049 when
    // the system has no eth9.
    if (error != 0) sockops::SetLastError(error);
    return error == 0;
  }
  const std::uint32_t address = emptyIsAny && ip.empty() ? htonl(INADDR_ANY) : IPToAddress(ip);
  record = sockops::SocketAddress::IPv4(family, address, port);
  return true;
}

std::string TIdStackBsd::TextOf(const sockops::SocketAddress& record) {
  if (record.Family() == kAddressFamilyInet6) return record.IPv6Text();
  return AddressToText(BytesOf(record.IPv4()));
}

TIdSocket TIdStackBsd::AcceptWith(TIdSocket listening, std::string& remoteIP, int& remotePort,
                                  AcceptAs mode) {
  sockops::SocketAddress peer;
  const int result = sockops::Accept(listening, peer, mode);
  if (result != kSocketError) {
    remoteIP = TextOf(peer);
    remotePort = peer.Port();
  }
  return result;
}

TIdSocket TIdStackBsd::SockAccept(TIdSocket listening, std::string& remoteIP, int& remotePort) {
  return AcceptWith(listening, remoteIP, remotePort, AcceptAs::kBlocking);
}

TIdSocket TIdStackBsd::SockAcceptNonBlocking(TIdSocket listening, std::string& remoteIP,
                                             int& remotePort) {
  return AcceptWith(listening, remoteIP, remotePort, AcceptAs::kNonBlocking);
}

int TIdStackBsd::SockBind(TIdSocket socket, int family, const std::string& ip, int port) {
  sockops::SocketAddress record;
  if (!Record(family, ip, port, true, record)) return kSocketError;
  return sockops::Bind(socket, record);
}

int TIdStackBsd::SockClose(TIdSocket socket) {
  return sockops::Close(socket);
}

int TIdStackBsd::SockConnect(TIdSocket socket, int family, const std::string& ip, int port) {
  sockops::SocketAddress record;
  if (!Record(family, ip, port, false, record)) return kSocketError;
  return sockops::Connect(socket, record);
}

int TIdStackBsd::SockSplice(int fdIn, int fdOut, int length) {
  return sockops::Splice(fdIn, fdOut, length);
}

int TIdStackBsd::SockConnectWatching(TIdSocket socket, int family, const std::string& ip, int port,
                                     TIdSocket watch, int timeoutMs) {
  sockops::SocketAddress record;
  if (!Record(family, ip, port, false, record)) return kSocketError;
  return sockops::ConnectWatching(socket, record, watch, timeoutMs);
}

std::string TIdStackBsd::HostByName(const std::string& host) {
  // IPv4 records come first, so this is an IPv6 address just when the name has no IPv4 one.
  return HostAddresses(host).front();
}

std::vector<std::string> TIdStackBsd::HostAddresses(const std::string& host) {
  std::vector<sockops::SocketAddress> records;
  CheckResult(sockops::LookupAddresses(host, records));
  std::vector<std::string> addresses;
  // The first occurrence keeps its place, so A, B, A becomes A, B and the order for trying them is
  // preserved.
  for (const sockops::SocketAddress& record : records) {
    std::string text = TextOf(record);
    // A name listed twice with one address gives it twice; one try is enough.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.push_back(std::move(text));
    }
  }
  return addresses;
}

std::string TIdStackBsd::LocalHostName() {
  std::string name;
  sockops::HostName(name);
  return name;
}

std::string TIdStackBsd::HostByAddress(const std::string& ip) {
  sockops::SocketAddress record;
  // With nothing tolerated, CheckResult(kSocketError) always throws, so NameOfAddress is not
  // reached with an unfilled record. The port has no bearing on the host name.
  if (!Record(FamilyOf(ip), ip, 0, false, record)) CheckResult(kSocketError);
  std::string name;
  CheckResult(sockops::NameOfAddress(record, name));
  return name;
}

int TIdStackBsd::ServicePort(const std::string& service) {
  int portNetOrder = 0;
  // The service table is asked first and answers in network order: on a little-endian machine port
  // 80 arrives as 0x5000. A text it does not know is tried as a number, so "8080" gives 8080.
  if (sockops::ServiceByName(service, portNetOrder) == 0) {
    return NetToHostShort(static_cast<std::uint16_t>(portNetOrder));
  }
  if (const std::optional<std::int32_t> number = TryStrictInteger(service)) return *number;
  throw EIdInvalidServiceName(service);
}

std::vector<std::string> TIdStackBsd::ServiceNames(int port) {
  std::vector<std::string> names;
  // Only the low 16 bits count: 65616 asks about port 80. An unknown port raises nothing.
  sockops::ServiceByPort(HostToNetShort(static_cast<std::uint16_t>(port & 0xFFFF)), names);
  return names;
}

std::uint16_t TIdStackBsd::HostToNetShort(std::uint16_t value) {
  return htons(value);
}

int TIdStackBsd::SockListen(TIdSocket socket, int backlog) {
  return sockops::Listen(socket, backlog);
}

std::uint16_t TIdStackBsd::NetToHostShort(std::uint16_t value) {
  return ntohs(value);
}

std::uint32_t TIdStackBsd::HostToNetLong(std::uint32_t value) {
  return htonl(value);
}

std::uint32_t TIdStackBsd::NetToHostLong(std::uint32_t value) {
  return ntohl(value);
}

int TIdStackBsd::SockRecv(TIdSocket socket, void* buffer, int length, int flags) {
  // On a stream socket, 0 for a non-zero length means the peer has finished sending. After -1,
  // read the error number before another call can replace it.
  return sockops::Receive(socket, buffer, length, flags);
}

int TIdStackBsd::SockRecvFrom(TIdSocket socket, void* buffer, int length, int flags,
                              std::string& ip, int& port) {
  sockops::SocketAddress from;
  const int result = sockops::ReceiveFrom(socket, buffer, length, flags, from);
  if (result != kSocketError) {
    ip = TextOf(from);
    port = from.Port();
  }
  return result;
}

int TIdStackBsd::SockSelect(TIdSocketList* readList, TIdSocketList* writeList,
                            TIdSocketList* exceptList, int timeout) {
  TIdSocketList* const lists[3] = {readList, writeList, exceptList};
  // Every list is checked before anything waits or changes.
  for (const TIdSocketList* list : lists) {
    if (list != nullptr && list->Count() > kMaxSocketSetSize) throw EIdStackSetSizeExceeded();
  }
  // poll() takes a negative time as endless, so negative values other than InfiniteWait are
  // refused here.
  if (timeout < 0 && timeout != InfiniteWait) {
    sockops::SetLastError(kErrInvalid);
    ClearLists(lists);
    return kSocketError;
  }

  // The sets live in this frame: every listener step comes through here,
  // and the wait must not allocate.
  std::array<pollfd, 3 * kMaxSocketSetSize> fds{};
  std::size_t count = 0;
  bool anyClosed = false;
  // Entries go into fds list after list, and position is their one link back, so the loop after
  // the wait must walk in the same order. With 64 entries per list at most, 192 places suffice; a
  // socket in two lists takes two.
  for (std::size_t i = 0; i < 3; ++i) {
    if (lists[i] == nullptr) continue;
    for (const TIdSocketList::Entry& entry : lists[i]->Entries()) {
      // poll() skips negative descriptors; such an entry is a closed handle
      // and is reported ready below without waiting.
      fds[count++] = pollfd{entry.socket, kAsked[i], 0};
      anyClosed = anyClosed || entry.socket < 0;
    }
  }
  if (count == 0) {
    // Nothing to wait for: waiting would never end, or end for no reason.
    sockops::SetLastError(kErrInvalid);
    return kSocketError;
  }

  // With a closed handle present, the other sockets are still polled once and reported along with
  // it. The result only shows failure, since poll() does not count negative descriptors; after a
  // time-out the loop below empties the lists.
  const int result = WaitForEvents(fds.data(), count, anyClosed ? 0 : timeout);
  if (result < 0) {
    ClearLists(lists);
    return kSocketError;
  }

  // Keep only the ready entries, in list order; the leases of the kept
  // entries stay with them.
  int ready = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (lists[i] == nullptr) continue;
    std::vector<TIdSocketList::Entry>& entries = lists[i]->Entries();
    std::size_t kept = 0;
    for (TIdSocketList::Entry& entry : entries) {
      const pollfd& polled = fds[at++];
      // Kept entries close up to the front: if B and C of A, B, C are ready, they move to places 0
      // and 1 and resize drops the tail. kept never passes the entry being read, so no unread
      // entry is overwritten.
      if (polled.fd < 0 || (polled.revents & kReady[i]) != 0) entries[kept++] = std::move(entry);
    }
    entries.resize(kept);
    // A socket ready in both the read and the write list counts twice.
    ready += static_cast<int>(kept);
  }
  return ready;
}

int TIdStackBsd::SockSend(TIdSocket socket, const void* buffer, int length, int flags) {
  return sockops::Send(socket, buffer, length, flags);
}

int TIdStackBsd::SockSendTo(TIdSocket socket, const void* buffer, int length, int flags,
                            const std::string& ip, int port) {
  sockops::SocketAddress record;
  // The family comes from the text, not the socket, so the text must suit the family the socket
  // was created with.
  if (!Record(FamilyOf(ip), ip, port, false, record)) return kSocketError;
  return sockops::SendTo(socket, buffer, length, flags, record);
}

int TIdStackBsd::SockSetOption(TIdSocket socket, int level, int option, const void* value,
                               int length) {
  return sockops::SetOption(socket, level, option, value, length);
}

TIdSocket TIdStackBsd::SockCreate(int family, int socketType, int protocol) {
  return sockops::Socket(family, socketType, protocol);
}

int TIdStackBsd::SockShutdown(TIdSocket socket, int how) {
  return sockops::Shutdown(socket, how);
}

int TIdStackBsd::LastErrorNumber() {
  return sockops::LastError();
}

void TIdStackBsd::SockPeerAddress(TIdSocket socket, int& family, std::string& ip, int& port) {
  sockops::SocketAddress record;
  // Throws before the outputs are touched, for instance when the socket is not connected.
  CheckResult(sockops::PeerName(socket, record));
  family = record.Family();
  ip = TextOf(record);
  port = record.Port();
}

void TIdStackBsd::SockLocalAddress(TIdSocket socket, int& family, std::string& ip, int& port) {
  sockops::SocketAddress record;
  // After a bind to port 0, this is how to learn the port the system chose.
  CheckResult(sockops::SockName(socket, record));
  family = record.Family();
  ip = TextOf(record);
  port = record.Port();
}

std::string TIdStackBsd::AddressToText(const IPv4Bytes& address) {
  std::string text;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) text += '.';
    // to_string takes the byte as an integer and writes digits, not a character: 7F 00 00 01 gives
    // 127.0.0.1.
    text += std::to_string(address[i]);
  }
  return text;
}

void TIdStackBsd::TextToAddress(const std::string& ip, IPv4Bytes& address) {
  DottedToBytes(ip, address);
}

std::unique_ptr<TIdStack> CreatePlatformStack() {
  return std::make_unique<TIdStackBsd>();
}

}  // namespace kestro
