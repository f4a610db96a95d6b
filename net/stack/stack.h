#pragma once
// TIdStack: the one object through which the network classes reach the
// operating system's sockets. The virtual operations keep their fixed order;
// the plain ones below them are built on those.
//
// Thread safety: a stack keeps no per-socket state and is shared by all
// threads without a lock. The last error number is kept per thread, so
// CheckResult must run on the failing thread right after the failing call.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "net/stack/socket_list.h"
#include "net/stack/socket_types.h"
#include "net/stack/stack_version.h"

namespace kestro {

// Socket option levels and names, as the platform numbers them.
extern const int kLevelSocket;              // SOL_SOCKET
extern const int kOptionReuseAddr;          // SO_REUSEADDR
extern const int kOptionOobInline;          // SO_OOBINLINE
extern const int kLevelTcp;                 // IPPROTO_TCP
extern const int kOptionNoDelay;            // TCP_NODELAY
extern const int kLevelIp;                  // IPPROTO_IP
extern const int kOptionBindAddressNoPort;  // IP_BIND_ADDRESS_NO_PORT
extern const int kLevelIPv6;                // IPPROTO_IPV6
extern const int kOptionV6Only;             // IPV6_V6ONLY

// The most sockets one SockSelect list may hold.
constexpr int kMaxSocketSetSize = 64;

using IPv4Bytes = std::array<std::uint8_t, 4>;

class TIdStack {
 public:
  TIdStack();
  virtual ~TIdStack();

  TIdStack(const TIdStack&) = delete;
  TIdStack& operator=(const TIdStack&) = delete;

  // --- the virtual operations, in their fixed order ---
  virtual void RefreshLocalAddresses() = 0;
  virtual std::string FirstLocalAddress() = 0;
  virtual const std::vector<std::string>& LocalAddressList() = 0;
  // (the constructor holds the next place)
  virtual TIdSocket SockAccept(TIdSocket listening, std::string& remoteIP, int& remotePort) = 0;
  virtual int SockBind(TIdSocket socket, int family, const std::string& ip, int port) = 0;
  virtual int SockClose(TIdSocket socket) = 0;
  virtual int SockConnect(TIdSocket socket, int family, const std::string& ip, int port) = 0;
  virtual std::string HostByName(const std::string& host) = 0;
  virtual std::string LocalHostName() = 0;
  virtual std::string HostByAddress(const std::string& ip) = 0;
  virtual int ServicePort(const std::string& service) = 0;
  virtual std::vector<std::string> ServiceNames(int port) = 0;
  virtual std::uint16_t HostToNetShort(std::uint16_t value) = 0;
  virtual int SockListen(TIdSocket socket, int backlog) = 0;
  virtual std::uint16_t NetToHostShort(std::uint16_t value) = 0;
  virtual std::uint32_t HostToNetLong(std::uint32_t value) = 0;
  virtual std::uint32_t NetToHostLong(std::uint32_t value) = 0;
  virtual int SockRecv(TIdSocket socket, void* buffer, int length, int flags) = 0;
  virtual int SockRecvFrom(TIdSocket socket, void* buffer, int length, int flags, std::string& ip,
                           int& port) = 0;
  // Waits until a socket of the lists is ready or the time-out passes
  // (milliseconds, 0 polls, InfiniteWait waits without limit). Afterwards
  // each given list holds only its ready sockets, in list order; after a
  // time-out they are empty. Returns the number of ready sockets, 0 on
  // time-out, -1 on failure (raising nothing; the lists are then empty). A
  // list over kMaxSocketSetSize entries raises EIdStackSetSizeExceeded
  // before anything waits or changes. A closed or reset connection, and an
  // entry for a handle that holds no socket, count as readable.
  virtual int SockSelect(TIdSocketList* readList, TIdSocketList* writeList,
                         TIdSocketList* exceptList, int timeout) = 0;
  virtual int SockSend(TIdSocket socket, const void* buffer, int length, int flags) = 0;
  virtual int SockSendTo(TIdSocket socket, const void* buffer, int length, int flags,
                         const std::string& ip, int port) = 0;
  virtual int SockSetOption(TIdSocket socket, int level, int option, const void* value,
                            int length) = 0;
  virtual TIdSocket SockCreate(int family, int socketType, int protocol) = 0;
  virtual int SockShutdown(TIdSocket socket, int how) = 0;
  virtual std::string ErrorMessage(int errorNumber);
  virtual int LastErrorNumber() = 0;
  virtual void SockPeerAddress(TIdSocket socket, int& family, std::string& ip, int& port) = 0;
  virtual void SockLocalAddress(TIdSocket socket, int& family, std::string& ip, int& port) = 0;
  virtual std::string AddressToText(const IPv4Bytes& address) = 0;
  virtual void TextToAddress(const std::string& ip, IPv4Bytes& address) = 0;

  // --- plain operations ---
  // SockAccept for a socket whose users never block on it (a relay loop
  // serves it): it comes non-blocking from the accept itself, which saves
  // switching it afterwards. The base accepts with SockAccept and switches
  // it.
  virtual TIdSocket SockAcceptNonBlocking(TIdSocket listening, std::string& remoteIP,
                                          int& remotePort);
  // Moves up to `length` bytes between a socket and a pipe inside the
  // system (splice). The base has no such call: -1 with 10045 (operation
  // not supported), and callers copy through user space instead.
  virtual int SockSplice(int fdIn, int fdOut, int length);
  // SockConnect on behalf of the accepted connection `watch` (none when
  // kInvalidSocket): gives up with 10053 (connection aborted) once that
  // client has left, and with 10060 (timed out) after `timeoutMs` when that
  // is 0 or more. The socket is non-blocking and stays so. The base ignores
  // the watch and the time-out, and connects in blocking mode.
  virtual int SockConnectWatching(TIdSocket socket, int family, const std::string& ip, int port,
                                  TIdSocket watch, int timeoutMs);
  // Every address of `host`, as texts: its IPv4 addresses first, then its
  // IPv6 ones, each family in the order the system gives; EIdSocketError
  // when the name does not resolve. The base knows only HostByName's one.
  virtual std::vector<std::string> HostAddresses(const std::string& host);
  // False when `result` is not -1. Otherwise reads the last error number:
  // true when it is tolerated, else raises EIdSocketError.
  bool CheckResult(int result, std::initializer_list<int> tolerated = {});
  [[noreturn]] void RaiseError(int errorNumber);
  // A new socket of the Internet family; EIdInvalidSocket when none is given.
  TIdSocket NewSocket(int socketType, int protocol);
  // The same in `family`. The system's error number stays the thread's
  // last error, for a caller that must tell a missing family apart.
  TIdSocket NewSocket(int family, int socketType, int protocol);
  // "LOCALHOST" in any letter case is 127.0.0.1, an address (IsIP) is
  // itself, anything else is looked up (EIdSocketError when it does not
  // resolve): its first IPv4 address, or its first IPv6 one when it has no
  // IPv4 address.
  std::string HostToIP(const std::string& host);
  // The same with every address of a name, in the order to try them.
  std::vector<std::string> HostToIPs(const std::string& host);
  bool IsDottedIP(const std::string& text);
  // A dotted IPv4 address, or an IPv6 address ("::1", "2001:db8::5",
  // "fe80::1%eth0"): a text that needs no lookup.
  bool IsIP(const std::string& text);
  // The family an address text belongs to: kAddressFamilyInet6 for an IPv6
  // address, kAddressFamilyInet for anything else (a dotted address, the
  // empty text of all local addresses).
  int FamilyOf(const std::string& ip);
  // The address as laid out in a socket address record (network order).
  std::uint32_t IPToAddress(const std::string& ip);

  const TIdStackVersion& VersionInfo() const { return *versionInfo_; }

 protected:
  // The four address bytes of a dotted text, its parts cut exactly as
  // IsDottedIP cuts them; EConvertError names a part that is no integer.
  // Values are stored modulo 256.
  static void DottedToBytes(const std::string& ip, IPv4Bytes& address);

  std::unique_ptr<TIdStackVersion> versionInfo_;
  std::unique_ptr<std::vector<std::string>> addressList_;  // made on first LocalAddressList
};

// Makes the stack of this platform (BSD sockets).
std::unique_ptr<TIdStack> CreatePlatformStack();

}  // namespace kestro
