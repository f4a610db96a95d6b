#pragma once
// One access rule: who it is for (an address or a network, IPv4 or IPv6)
// and where (every mapping, one local port or a range of them), and whether
// it allows or denies. Written as on the command line and in the access
// file:
//   NETWORK              10.0.0.0/8, 192.0.2.7, fd00::/8, ::1
//   PORT@NETWORK         22@192.0.2.7
//   FIRST-LAST@NETWORK   3000-3009@fd00::/8
// Only numeric addresses: a rule never waits for a name server.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

enum class AccessVerdict { kAllow, kDeny };

// A client's address, as the rules compare it. An IPv4 client that a
// dual-stack listener reports as "::ffff:a.b.c.d" is the IPv4 client
// a.b.c.d. A link-local IPv6 client, which the stack writes with its
// interface ("fe80::1%eth0"), is its address without the interface; a rule
// may not name an interface.
struct ClientAddress {
  enum class Family { kV4, kV6 };
  Family family = Family::kV4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4
};

// nullopt for a text that is not a numeric IPv4 or IPv6 address (an IPv6
// one may carry "%interface", which is dropped).
std::optional<ClientAddress> ParseClientAddress(std::string_view text);

class AccessRule {
 public:
  // The rule written in `text`, or nullopt with `why` set to what is wrong
  // with it.
  static std::optional<AccessRule> Parse(AccessVerdict verdict, std::string_view text,
                                         std::string& why);

  AccessVerdict Verdict() const { return verdict_; }
  // Whether the rule is about connections to `localPort`.
  bool CoversPort(int localPort) const { return localPort >= firstPort_ && localPort <= lastPort_; }
  bool Matches(const ClientAddress& client) const;
  // "allow 10.0.0.0/8", "deny 22@192.0.2.7": how it was written.
  const std::string& Text() const { return text_; }

 private:
  AccessVerdict verdict_ = AccessVerdict::kAllow;
  // A rule without ports is about every listener, one on a port the system
  // picked (a row with local port 0) too; a rule with ports names 1 to 65535.
  int firstPort_ = 0;
  int lastPort_ = 65535;
  ClientAddress network_;
  int prefix_ = 0;  // leading bits that must match
  std::string text_;
};

}  // namespace kestro
