#pragma once
// A strict reader of PROXY protocol headers (v1 text, v2 binary) for tests:
// it takes what a remote received and says what header it began with and
// where the client's own bytes start, or what is wrong with it.

#include <optional>
#include <string>
#include <string_view>

namespace kestro::testing {

struct ReadProxyHeader {
  int version = 0;     // 1 or 2
  std::string family;  // "TCP4" or "TCP6"
  std::string sourceIP;
  std::string destinationIP;
  int sourcePort = 0;
  int destinationPort = 0;
  std::size_t size = 0;  // bytes of the header; the client's bytes follow
};

// nullopt, with `why` set, for bytes that do not begin with a whole and
// valid header of either version.
std::optional<ReadProxyHeader> ReadProxyHeaderFrom(std::string_view bytes, std::string& why);

}  // namespace kestro::testing
