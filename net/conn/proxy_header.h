#pragma once
// The PROXY protocol header that tells a remote who the client of a relayed
// connection is: the client's address and port, and the local address and
// port it connected to. It goes to the remote before any byte of the
// client's, so that a receiver expecting it reads it first.
//   v1: one text line, "PROXY TCP4 SRC DST SPORT DPORT\r\n" (or TCP6).
//   v2: binary: a 12-byte signature, version and command (0x21: version 2,
//       PROXY), family and transport (0x11 TCP over IPv4, 0x21 TCP over
//       IPv6, 0x12 and 0x22 UDP), the length of what follows (big-endian),
//       then both addresses and both ports, big-endian. Over UDP it begins
//       every datagram toward the remote; v1 has no form for UDP.
// An IPv4 client that a dual-stack listener reports as "::ffff:a.b.c.d"
// is written as the IPv4 client it is (TCP4), with the local address the
// same way.

#include <optional>
#include <string>
#include <string_view>

namespace kestro {

enum class ProxyVersion { kNone, kV1, kV2 };
enum class ProxyTransport { kStream, kDatagram };

// The two ends of an accepted connection, as the stack's texts give them
// (an IPv6 text may end in "%scope", which the header has no room for).
struct ProxyEndpoints {
  std::string_view clientIP;
  int clientPort = 0;
  std::string_view localIP;
  int localPort = 0;
};

// The header's bytes; empty with kNone. nullopt when an address is not a
// numeric one or is a wildcard (0.0.0.0, ::), a port is out of range, or
// the two ends are of different families, and for v1 over UDP: a header
// that cannot name the client must not go out at all, since the remote
// would then take the relay for the client.
std::optional<std::string> BuildProxyHeader(ProxyVersion version, const ProxyEndpoints& endpoints,
                                            ProxyTransport transport = ProxyTransport::kStream);

// The 12 bytes a v2 header begins with.
inline constexpr std::string_view kProxyV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

}  // namespace kestro
