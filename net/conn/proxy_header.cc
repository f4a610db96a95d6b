#include "net/conn/proxy_header.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace kestro {

namespace {

// One end of the connection in the family the header names it in.
struct Address {
  int family = AF_INET;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4
  std::size_t Size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<Address> ParseAddress(std::string_view text) {
  // The scope of a link-local address says which interface it is on here;
  // the remote has no use for it, and neither version has room for it.
  text = text.substr(0, text.find('%'));
  const std::string copy(text);
  Address address;
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(address.bytes.data(), &v6.s6_addr[12], 4);
    return address;
  }
  address.family = AF_INET6;
  std::memcpy(address.bytes.data(), v6.s6_addr, 16);
  return address;
}

// The address in its usual text: IPv6 compressed, IPv4 dotted, as both
// versions' receivers parse them.
std::string TextOf(const Address& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.family, address.bytes.data(), text, sizeof text);
  return text;
}

void AppendBigEndian16(std::string& out, unsigned value) {
  out += static_cast<char>((value >> 8) & 0xff);
  out += static_cast<char>(value & 0xff);
}

std::string Version1(const Address& client, int clientPort, const Address& local, int localPort) {
  std::string line = client.family == AF_INET ? "PROXY TCP4 " : "PROXY TCP6 ";
  line += TextOf(client) + " " + TextOf(local) + " " + std::to_string(clientPort) + " " +
          std::to_string(localPort) + "\r\n";
  return line;
}

std::string Version2(const Address& client, int clientPort, const Address& local, int localPort,
                     ProxyTransport transport) {
  constexpr char kVersion2Proxy = 0x21;
  // The family in the high half, the transport in the low one.
  constexpr int kIPv4 = 0x10;
  constexpr int kIPv6 = 0x20;
  constexpr int kStream = 0x01;
  constexpr int kDatagram = 0x02;
  std::string header(kProxyV2Signature);
  header += kVersion2Proxy;
  header += static_cast<char>((client.family == AF_INET ? kIPv4 : kIPv6) |
                              (transport == ProxyTransport::kStream ? kStream : kDatagram));
  AppendBigEndian16(header, static_cast<unsigned>(2 * client.Size() + 4));
  header.append(reinterpret_cast<const char*>(client.bytes.data()), client.Size());
  header.append(reinterpret_cast<const char*>(local.bytes.data()), local.Size());
  AppendBigEndian16(header, static_cast<unsigned>(clientPort));
  AppendBigEndian16(header, static_cast<unsigned>(localPort));
  return header;
}

bool IsPort(int port) {
  return port >= 0 && port <= 65535;
}

// All zeros: a wildcard, which no end of an accepted connection is; the
// text of a listener's binding, not of the connection.
bool Unspecified(const Address& address) {
  for (std::size_t i = 0; i < address.Size(); ++i) {
    if (address.bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> BuildProxyHeader(ProxyVersion version, const ProxyEndpoints& endpoints,
                                            ProxyTransport transport) {
  if (version == ProxyVersion::kNone) return std::string();
  if (version == ProxyVersion::kV1 && transport == ProxyTransport::kDatagram) return std::nullopt;
  const std::optional<Address> client = ParseAddress(endpoints.clientIP);
  const std::optional<Address> local = ParseAddress(endpoints.localIP);
  if (!client || !local || client->family != local->family || Unspecified(*client) ||
      Unspecified(*local) || !IsPort(endpoints.clientPort) || !IsPort(endpoints.localPort)) {
    return std::nullopt;
  }
  return version == ProxyVersion::kV1
             ? Version1(*client, endpoints.clientPort, *local, endpoints.localPort)
             : Version2(*client, endpoints.clientPort, *local, endpoints.localPort, transport);
}

}  // namespace kestro
