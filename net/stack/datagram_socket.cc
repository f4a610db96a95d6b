#include "net/stack/datagram_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <utility>

#include "net/stack/error_numbers.h"

namespace kestro {

namespace {

constexpr int kOn = 1;
constexpr int kOff = 0;

int Failure() {
  const int error = sockops::LastError();
  return error != 0 ? error : kErrInvalid;
}

// A socket of `family`, or -1 with the error in LastError.
int NewSocket(int family) {
  return sockops::Socket(family, SOCK_DGRAM | SOCK_NONBLOCK, IPPROTO_UDP);
}

// What the socket must tell of each datagram: the local address it came to.
// An IPv6 socket that takes IPv4 clients reports theirs as IPv6-mapped
// addresses, in the same record.
int WatchDestinations(int fd, int family) {
  if (family == AF_INET) return sockops::SetOption(fd, IPPROTO_IP, IP_PKTINFO, &kOn, sizeof kOn);
  return sockops::SetOption(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &kOn, sizeof kOn);
}

}  // namespace

DatagramSocket::~DatagramSocket() {
  if (fd_ >= 0) sockops::CloseQuietly(fd_);
}

DatagramSocket& DatagramSocket::operator=(DatagramSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) sockops::CloseQuietly(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int DatagramSocket::Listen(const std::string& ip, int port, DatagramSocket& socket) {
  sockops::SocketAddress address;
  int family = AF_INET6;
  if (ip.empty()) {
    address = sockops::SocketAddress::IPv6Any(port);
  } else if (sockops::IsIPv6Text(ip)) {
    if (const int error = sockops::SocketAddress::IPv6(ip, port, address); error != 0) return error;
  } else {
    in_addr v4{};
    if (::inet_pton(AF_INET, ip.c_str(), &v4) != 1) return kErrInvalid;
    family = AF_INET;
    address = sockops::SocketAddress::IPv4(AF_INET, v4.s_addr, port);
  }
  int fd = NewSocket(family);
  if (fd < 0 && ip.empty() && sockops::LastError() == kErrAfNoSupport) {
    // No IPv6 here: every IPv4 address alone.
    family = AF_INET;
    address = sockops::SocketAddress::IPv4(AF_INET, htonl(INADDR_ANY), port);
    fd = NewSocket(family);
  }
  if (fd < 0) return Failure();
  DatagramSocket made(fd);
  // Both families on the wildcard socket; a given IPv6 address takes its
  // own family only, as the TCP listener of the same row does.
  const int* v6only = ip.empty() ? &kOff : &kOn;
  if ((family == AF_INET6 &&
       sockops::SetOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, v6only, sizeof kOn) != 0) ||
      WatchDestinations(fd, family) != 0 || sockops::Bind(fd, address) != 0) {
    return Failure();
  }
  socket = std::move(made);
  return 0;
}

int DatagramSocket::ConnectTo(const sockops::SocketAddress& remote, DatagramSocket& socket) {
  const int fd = NewSocket(remote.Family());
  if (fd < 0) return Failure();
  DatagramSocket made(fd);
  if (sockops::Connect(fd, remote) != 0) return Failure();
  socket = std::move(made);
  return 0;
}

int DatagramSocket::LocalPort() const {
  sockops::SocketAddress address;
  return sockops::SockName(fd_, address) == 0 ? address.Port() : 0;
}

int DatagramSocket::Family() const {
  sockops::SocketAddress address;
  return sockops::SockName(fd_, address) == 0 ? address.Family() : 0;
}

std::string DatagramSocket::LocalIP() const {
  sockops::SocketAddress address;
  if (sockops::SockName(fd_, address) != 0) return {};
  std::string text = address.IPText();
  return text == "::" || text == "0.0.0.0" ? std::string() : text;
}

}  // namespace kestro
