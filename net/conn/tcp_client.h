#pragma once
// TIdTCPClient: a buffered TCP connection that opens itself. ConnectToHost
// binds locally, resolves Host, connects to Host:Port and reports each step
// as a status; on any failure it closes the socket again and raises.
//
// Not thread safe: a client is created, connected, used and destroyed on one
// thread. Only CloseAndNotify may come from another thread (see
// TIdTCPConnection).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/conn/socks_info.h"
#include "net/conn/tcp_connection.h"

namespace kestro {

class TIdTCPClient : public TIdTCPConnection {
 public:
  explicit TIdTCPClient(Component* owner);

  std::string BoundIP;  // local address to bind before connecting; empty = any
  // A name (its addresses tried in turn, IPv4 first), a dotted or IPv6
  // address, or "LOCALHOST" in any case.
  std::string Host;
  std::function<void(TIdTCPClient& sender)> OnConnected;
  std::int32_t Port = 0;
  bool UseNagle = true;  // false sets TCP_NODELAY before the connect
  // True sets SO_OOBINLINE before the connect: urgent bytes arrive in their
  // place in the ordinary stream instead of apart from it (or not at all).
  bool UrgentInline = false;
  // The accepted connection this client is made for, if any (not owned; it
  // must outlive ConnectToHost). The connect fails with 10053 as soon as
  // that client has left, instead of holding on to it until the system
  // gives up on an unreachable host.
  const TIdSocketHandle* ConnectWatch = nullptr;
  // ms the connect may take before it fails with 10060 (timed out); 0 or
  // less leaves the time-out to the system.
  int ConnectTimeout = 0;
  // True opens the socket non-blocking and leaves it so once connected: for
  // an owner that waits on the socket by itself (the relay loop). Reads and
  // writes through this object need it switched back to blocking first
  // (Binding().SetBlocking()).
  bool NonBlocking = false;

  const TSocksInfo& SocksInfo() const { return socksInfo_; }
  void SetSocksInfo(const TSocksInfo& info) { socksInfo_ = info; }

  virtual void NotifyConnected();
  // Returns with the socket connected, or raises with it closed again:
  // EIdAlreadyConnected when a socket is open (nothing changes),
  // EIdInvalidSocket, EIdCouldNotBindSocket, or EIdSocketError from the
  // lookup or the connect. A proxy is not supported: with a SocksInfo
  // version other than svNoSocks it raises EIdSocksError and sends nothing.
  virtual void ConnectToHost();
  // ConnectToHost, then everything the other side sends until it closes.
  virtual std::string ConnectAndReadAll();

 private:
  // Sets BoundIP on the binding's socket and binds it, the local port left
  // for the connect to choose; without a BoundIP it binds nothing.
  void BindForConnect();
  int SocketType() const;
  // Connects to Port on the first of `addresses` that takes the
  // connection, trying them in order; raises the first address's failure
  // when none does, or the abort (10053) as soon as a try is given up.
  void ConnectToAddresses(const std::vector<std::string>& addresses);

  TSocksInfo socksInfo_;
};

}  // namespace kestro
