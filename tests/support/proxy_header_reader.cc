#include "tests/support/proxy_header_reader.h"

#include <arpa/inet.h>

#include <cstdint>
#include <vector>

namespace kestro::testing {

namespace {

constexpr std::string_view kSignature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t kLongestV1 = 107;  // the protocol's bound, CRLF included

std::optional<int> PortText(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

// The address in the family named, written as inet_ntop writes it: a v1
// header must use that form (no leading zeros, IPv6 compressed).
bool AddressText(int family, std::string_view text, std::string& out) {
  const std::string copy(text);
  unsigned char bytes[16];
  if (::inet_pton(family, copy.c_str(), bytes) != 1) return false;
  char back[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes, back, sizeof back);
  if (copy != back) return false;
  out = copy;
  return true;
}

std::optional<ReadProxyHeader> Version1(std::string_view bytes, std::string& why) {
  const std::size_t end = bytes.find("\r\n");
  if (end == std::string_view::npos || end + 2 > kLongestV1) {
    why = "no CRLF within the first 107 bytes";
    return std::nullopt;
  }
  const std::string_view line = bytes.substr(0, end);
  std::vector<std::string_view> fields;
  for (std::size_t at = 0; at <= line.size();) {
    const std::size_t space = std::min(line.find(' ', at), line.size());
    fields.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  if (fields.size() != 6 || fields[0] != "PROXY") {
    why = "not six fields after PROXY: '" + std::string(line) + "'";
    return std::nullopt;
  }
  ReadProxyHeader header;
  header.version = 1;
  header.family = std::string(fields[1]);
  const int family = header.family == "TCP4" ? AF_INET : header.family == "TCP6" ? AF_INET6 : 0;
  const auto source = PortText(fields[4]);
  const auto destination = PortText(fields[5]);
  if (family == 0 || !AddressText(family, fields[2], header.sourceIP) ||
      !AddressText(family, fields[3], header.destinationIP) || !source || !destination) {
    why = "a field is wrong: '" + std::string(line) + "'";
    return std::nullopt;
  }
  header.sourcePort = *source;
  header.destinationPort = *destination;
  header.size = end + 2;
  return header;
}

std::optional<ReadProxyHeader> Version2(std::string_view bytes, std::string& why) {
  if (bytes.size() < 16) {
    why = "shorter than a v2 header's fixed part";
    return std::nullopt;
  }
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
  if (byte(12) != 0x21) {
    why = "version and command are not 0x21 (v2, PROXY)";
    return std::nullopt;
  }
  ReadProxyHeader header;
  header.version = 2;
  int family = 0;
  std::size_t addressSize = 0;
  if (byte(13) == 0x11) {
    header.family = "TCP4";
    family = AF_INET;
    addressSize = 4;
  } else if (byte(13) == 0x21) {
    header.family = "TCP6";
    family = AF_INET6;
    addressSize = 16;
  } else {
    why = "family and transport are neither TCP over IPv4 nor over IPv6";
    return std::nullopt;
  }
  const std::size_t length = (std::size_t{byte(14)} << 8) | byte(15);
  if (length != 2 * addressSize + 4) {
    why = "the length is " + std::to_string(length) + ", not that of the addresses alone";
    return std::nullopt;
  }
  if (bytes.size() < 16 + length) {
    why = "the header is cut short";
    return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes.data() + 16, text, sizeof text);
  header.sourceIP = text;
  ::inet_ntop(family, bytes.data() + 16 + addressSize, text, sizeof text);
  header.destinationIP = text;
  const std::size_t ports = 16 + 2 * addressSize;
  header.sourcePort = (byte(ports) << 8) | byte(ports + 1);
  header.destinationPort = (byte(ports + 2) << 8) | byte(ports + 3);
  header.size = 16 + length;
  return header;
}

}  // namespace

std::optional<ReadProxyHeader> ReadProxyHeaderFrom(std::string_view bytes, std::string& why) {
  if (bytes.substr(0, kSignature.size()) == kSignature) return Version2(bytes, why);
  if (bytes.substr(0, 6) == "PROXY ") return Version1(bytes, why);
  why = "begins with neither a v1 nor a v2 header";
  return std::nullopt;
}

}  // namespace kestro::testing
