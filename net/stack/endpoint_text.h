#pragma once
// How an endpoint is written for people: "host:port", with an IPv6 address
// in brackets ("[2001:db8::5]:80") so that its colons stay apart from the
// port's. IPv4 addresses and names are written as they always were.

#include <string>

namespace kestro {

std::string EndpointText(const std::string& host, int port);

}  // namespace kestro
