#pragma once
// DatagramSocket: one UDP socket, non-blocking and close-on-exec, closed
// with its object. A listening one is told, with every datagram, the local
// address it was sent to (IP_PKTINFO, IPV6_RECVPKTINFO), so that a reply can
// leave from that very address on a wildcard socket too; an outbound one is
// connected to its remote, so that it takes datagrams from that remote
// alone and the remote sees one source port for it.

#include <string>

#include "net/stack/sockets_ops.h"

namespace kestro {

class DatagramSocket {
 public:
  DatagramSocket() = default;
  ~DatagramSocket();
  DatagramSocket(DatagramSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DatagramSocket& operator=(DatagramSocket&& other) noexcept;
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // A socket bound to `ip` (numeric) and `port`. An empty `ip` is every
  // address of both families on one socket, which takes IPv4 clients as
  // "::ffff:a.b.c.d" (every IPv4 address alone where the system has no
  // IPv6). 0, or the error number.
  static int Listen(const std::string& ip, int port, DatagramSocket& socket);
  // A socket of `remote`'s family connected to it. 0, or the error number.
  static int ConnectTo(const sockops::SocketAddress& remote, DatagramSocket& socket);

  int Fd() const { return fd_; }
  bool Open() const { return fd_ >= 0; }
  // The port it is bound to (the system's pick for port 0); 0 when unknown.
  int LocalPort() const;
  // AF_INET or AF_INET6; 0 when unknown.
  int Family() const;
  // Where it is bound; an empty text for every address.
  std::string LocalIP() const;

 private:
  explicit DatagramSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kestro
