#pragma once
// The socket stack over the BSD socket calls of the system library. There is
// no library to load and nothing to start or clean up: the calls are always
// there. Every raw call goes through sockets_ops.h.

#include "net/stack/sockets_ops.h"
#include "net/stack/stack.h"

namespace kestro {

class TIdStackBsd : public TIdStack {
 public:
  TIdStackBsd();
  ~TIdStackBsd() override;

  void RefreshLocalAddresses() override;
  std::string FirstLocalAddress() override;
  const std::vector<std::string>& LocalAddressList() override;
  TIdSocket SockAccept(TIdSocket listening, std::string& remoteIP, int& remotePort) override;
  TIdSocket SockAcceptNonBlocking(TIdSocket listening, std::string& remoteIP,
                                  int& remotePort) override;
  int SockBind(TIdSocket socket, int family, const std::string& ip, int port) override;
  int SockClose(TIdSocket socket) override;
  int SockConnect(TIdSocket socket, int family, const std::string& ip, int port) override;
  int SockSplice(int fdIn, int fdOut, int length) override;
  int SockConnectWatching(TIdSocket socket, int family, const std::string& ip, int port,
                          TIdSocket watch, int timeoutMs) override;
  std::string HostByName(const std::string& host) override;
  std::vector<std::string> HostAddresses(const std::string& host) override;
  std::string LocalHostName() override;
  std::string HostByAddress(const std::string& ip) override;
  int ServicePort(const std::string& service) override;
  std::vector<std::string> ServiceNames(int port) override;
  std::uint16_t HostToNetShort(std::uint16_t value) override;
  int SockListen(TIdSocket socket, int backlog) override;
  std::uint16_t NetToHostShort(std::uint16_t value) override;
  std::uint32_t HostToNetLong(std::uint32_t value) override;
  std::uint32_t NetToHostLong(std::uint32_t value) override;
  int SockRecv(TIdSocket socket, void* buffer, int length, int flags) override;
  int SockRecvFrom(TIdSocket socket, void* buffer, int length, int flags, std::string& ip,
                   int& port) override;
  // Built on poll(), so descriptor numbers of 1024 and above work. Read
  // readiness includes a closed, reset or failed socket (its receive then
  // tells which); an entry for a handle that holds no socket is ready at
  // once. A failed wait (-1) leaves every given list empty. With no socket
  // in any list the wait fails at once (10022) instead of sleeping forever.
  int SockSelect(TIdSocketList* readList, TIdSocketList* writeList, TIdSocketList* exceptList,
                 int timeout) override;
  int SockSend(TIdSocket socket, const void* buffer, int length, int flags) override;
  int SockSendTo(TIdSocket socket, const void* buffer, int length, int flags, const std::string& ip,
                 int port) override;
  int SockSetOption(TIdSocket socket, int level, int option, const void* value,
                    int length) override;
  TIdSocket SockCreate(int family, int socketType, int protocol) override;
  int SockShutdown(TIdSocket socket, int how) override;
  int LastErrorNumber() override;
  void SockPeerAddress(TIdSocket socket, int& family, std::string& ip, int& port) override;
  void SockLocalAddress(TIdSocket socket, int& family, std::string& ip, int& port) override;
  std::string AddressToText(const IPv4Bytes& address) override;
  void TextToAddress(const std::string& ip, IPv4Bytes& address) override;

 private:
  TIdSocket AcceptWith(TIdSocket listening, std::string& remoteIP, int& remotePort, AcceptAs mode);
  // The address record of `ip` and `port` in `family`: an IPv6 record for
  // an IPv6 text (or, with `emptyIsAny`, the empty text) in the IPv6
  // family; otherwise the IPv4 record as it always was, its address from
  // IPToAddress (raising EConvertError), or all local addresses for an
  // empty text with `emptyIsAny`. False, with the thread's last error set,
  // when the IPv6 text cannot be made into an address.
  bool Record(int family, const std::string& ip, int port, bool emptyIsAny,
              sockops::SocketAddress& record);
  // The address text of a record the system gave: dotted for IPv4, the
  // IPv6 form for IPv6.
  std::string TextOf(const sockops::SocketAddress& record);
};

}  // namespace kestro
