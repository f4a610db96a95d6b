#include "app/kestrod/access/access_rule.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/integer_conversion.h"

namespace kestro {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int Bits(const ClientAddress& address) {
  return address.family == ClientAddress::Family::kV4 ? 32 : 128;
}

// Whether the first `prefix` bits of `a` and `b` are equal.
bool SamePrefix(const ClientAddress& a, const ClientAddress& b, int prefix) {
  int byte = 0;
  for (; prefix >= 8; prefix -= 8, ++byte) {
    if (a.bytes[byte] != b.bytes[byte]) return false;
  }
  if (prefix == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - prefix));
  return ((a.bytes[byte] ^ b.bytes[byte]) & mask) == 0;
}

// `address` with every bit after the first `prefix` cleared.
ClientAddress Network(ClientAddress address, int prefix) {
  ClientAddress cleared = address;
  cleared.bytes.fill(0);
  int byte = 0;
  for (int left = prefix; left > 0; left -= 8, ++byte) {
    const auto mask = static_cast<std::uint8_t>(left >= 8 ? 0xff : 0xff << (8 - left));
    cleared.bytes[byte] = address.bytes[byte] & mask;
  }
  return cleared;
}

std::string AddressText(const ClientAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = address.family == ClientAddress::Family::kV4 ? AF_INET : AF_INET6;
  ::inet_ntop(family, address.bytes.data(), text, sizeof text);
  return text;
}

}  // namespace

std::optional<ClientAddress> ParseClientAddress(std::string_view text) {
  // The stack writes a link-local client with the interface it came in on
  // ("fe80::1%eth0"); the rules are about the address alone.
  if (const std::size_t scope = text.find('%');
      scope != std::string_view::npos &&
      text.substr(0, scope).find(':') != std::string_view::npos) {
    text = text.substr(0, scope);
  }
  // inet_pton would stop at a NUL and read "0.0.0.0<NUL>x" as 0.0.0.0.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);  // inet_pton wants a terminated string
  ClientAddress address;
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
  if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) return std::nullopt;
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin())) {
    std::copy(address.bytes.begin() + 12, address.bytes.end(), address.bytes.begin());
    std::fill(address.bytes.begin() + 4, address.bytes.end(), 0);
    return address;
  }
  address.family = ClientAddress::Family::kV6;
  return address;
}

std::optional<AccessRule> AccessRule::Parse(AccessVerdict verdict, std::string_view text,
                                            std::string& why) {
  AccessRule rule;
  rule.verdict_ = verdict;
  rule.text_ =
      std::string(verdict == AccessVerdict::kAllow ? "allow " : "deny ") + std::string(text);
  std::string_view network = text;
  if (const std::size_t at = text.find('@'); at != std::string_view::npos) {
    const std::string_view ports = text.substr(0, at);
    network = text.substr(at + 1);
    const std::size_t dash = ports.find('-');
    const auto first = DecimalIn(ports.substr(0, dash), 1, 65535);
    const auto last =
        dash == std::string_view::npos ? first : DecimalIn(ports.substr(dash + 1), 1, 65535);
    if (!first || !last) {
      why = "'" + std::string(ports) +
            "' is not a port from 1 to 65535 or a range FIRST-LAST of them";
      return std::nullopt;
    }
    if (*first > *last) {
      why = "the port range " + std::string(ports) + " ends before it starts";
      return std::nullopt;
    }
    rule.firstPort_ = *first;
    rule.lastPort_ = *last;
  }
  const std::size_t slash = network.find('/');
  const std::string_view address = network.substr(0, slash);
  if (const std::size_t scope = address.find('%'); scope != std::string_view::npos) {
    // A rule that named an interface would be expected to match on that
    // interface only, which the rules cannot tell: refused, not ignored.
    why = "'" + std::string(address) + "' names an interface; rules match link-local clients " +
          "on every interface, so write '" + std::string(address.substr(0, scope)) + "'";
    return std::nullopt;
  }
  const auto parsed = ParseClientAddress(address);
  if (!parsed) {
    why = "'" + std::string(address) + "' is not an IPv4 or IPv6 address";
    return std::nullopt;
  }
  rule.network_ = *parsed;
  // A mapped address written in a rule is the IPv4 address it stands for,
  // and so is its prefix.
  const bool mapped =
      parsed->family == ClientAddress::Family::kV4 && address.find(':') != std::string_view::npos;
  const int bits = Bits(*parsed);
  rule.prefix_ = bits;
  if (slash != std::string_view::npos) {
    const std::string_view prefix = network.substr(slash + 1);
    const int written = mapped ? 128 : bits;
    const auto length = DecimalIn(prefix, mapped ? 96 : 0, written);
    if (!length) {
      why = "'/" + std::string(prefix) + "' is not a prefix length from " +
            std::to_string(mapped ? 96 : 0) + " to " + std::to_string(written);
      return std::nullopt;
    }
    rule.prefix_ = mapped ? *length - 96 : *length;
  }
  const ClientAddress base = Network(rule.network_, rule.prefix_);
  if (base.bytes != rule.network_.bytes) {
    // Most likely a typing slip: the operator meant another network, or a
    // single host without the prefix.
    why = std::string(network) + " has bits set beyond its prefix; the network is " +
          AddressText(base) + "/" + std::to_string(rule.prefix_);
    return std::nullopt;
  }
  return rule;
}

bool AccessRule::Matches(const ClientAddress& client) const {
  return client.family == network_.family && SamePrefix(client, network_, prefix_);
}

}  // namespace kestro
