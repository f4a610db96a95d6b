#pragma once
// UdpPeer: a plain UDP socket of a test's own on a loopback address, which
// sends, receives with a bound on the wait, and answers what it receives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestro::testing {

class UdpPeer {
 public:
  explicit UdpPeer(const std::string& ip, int port = 0) {
    family_ = ip.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    fd_ = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address = Address(ip, port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), Length()) != 0) {
      throw std::runtime_error("cannot bind a UDP socket on " + ip);
    }
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  int Port() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(family_ == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  int Fd() const { return fd_; }
  // Whether the whole datagram went.
  bool SendTo(const std::string& ip, int port, const std::string& bytes) const {
    sockaddr_storage address = Address(ip, port);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                    Length()) == static_cast<ssize_t>(bytes.size());
  }
  struct Got {
    std::string bytes;
    std::string fromIP;
    int fromPort = 0;
  };
  // The next datagram, or nullopt after `wait`.
  std::optional<Got> Receive(
      std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) const {
    pollfd watch{fd_, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    std::vector<char> room(70000);
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t size =
        ::recvfrom(fd_, room.data(), room.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (size < 0) return std::nullopt;
    Got got;
    got.bytes.assign(room.data(), static_cast<std::size_t>(size));
    char text[INET6_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<sockaddr_in6&>(from);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
      got.fromPort = ntohs(v6.sin6_port);
    } else {
      const auto& v4 = reinterpret_cast<sockaddr_in&>(from);
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      got.fromPort = ntohs(v4.sin_port);
    }
    got.fromIP = text;
    return got;
  }
  // Answers the next datagram with `reply`; where it came from.
  std::optional<Got> Answer(const std::string& reply) const {
    std::optional<Got> got = Receive();
    if (got) SendTo(got->fromIP, got->fromPort, reply);
    return got;
  }

 private:
  sockaddr_storage Address(const std::string& ip, int port) const {
    sockaddr_storage address{};
    if (family_ == AF_INET6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr);
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr);
    }
    return address;
  }
  socklen_t Length() const {
    return family_ == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  }
  int family_ = AF_INET;
  int fd_ = -1;
};

// Echoes every datagram back to its sender, on a thread of its own, until
// it is destroyed.
class UdpEchoServer {
 public:
  explicit UdpEchoServer(const std::string& ip) : peer_(ip), thread_([this] { Run(); }) {}
  ~UdpEchoServer() {
    stop_ = true;
    thread_.join();
  }
  UdpEchoServer(const UdpEchoServer&) = delete;
  UdpEchoServer& operator=(const UdpEchoServer&) = delete;
  int Port() const { return peer_.Port(); }

 private:
  void Run() {
    while (!stop_) {
      // A short wait, so that the end is seen soon.
      if (auto got = peer_.Receive(std::chrono::milliseconds(50))) {
        peer_.SendTo(got->fromIP, got->fromPort, got->bytes);
      }
    }
  }
  UdpPeer peer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kestro::testing
