#pragma once
// The one form of the log's line for a refused client, whatever refused
// it (the access rules, the loop guard) and over TCP or UDP alike:
//   refused: CLIENT on MAPPING: WHY

#include <string>

#include "net/stack/endpoint_text.h"

namespace kestro {

inline std::string RefusalLine(const std::string& clientIP, int clientPort,
                               const std::string& mapping, const std::string& why) {
  return "refused: " + EndpointText(clientIP, clientPort) + " on " + mapping + ": " + why;
}

}  // namespace kestro
