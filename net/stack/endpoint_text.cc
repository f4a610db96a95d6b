/*
 * Joins host and port for display: "::1" and 80 give "[::1]:80", "localhost" gives "localhost:80".
 */
#include "net/stack/endpoint_text.h"

#include "net/stack/sockets_ops.h"

namespace kestro {

std::string EndpointText(const std::string& host, int port) {
  const std::string portText = ":" + std::to_string(port);
  if (sockops::IsIPv6Text(host)) return "[" + host + "]" + portText;
  return host + portText;
}

}  // namespace kestro
