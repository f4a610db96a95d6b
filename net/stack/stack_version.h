#pragma once
// What the socket stack reports about itself. Filled once, when the stack is
// made; nothing in the program reads it.

#include <cstdint>
#include <string>

namespace kestro {

class TIdStackVersion {
 public:
  TIdStackVersion() = default;
  virtual ~TIdStackVersion() = default;

  TIdStackVersion(const TIdStackVersion&) = delete;
  TIdStackVersion& operator=(const TIdStackVersion&) = delete;

  std::int32_t DatagramLimit = 0;
  std::int32_t SocketLimit = 0;
  std::uint16_t HighestVersion = 0;  // major in the low byte, minor in the high byte
  std::uint16_t UsableVersion = 0;
  std::string Description;
  std::string Status;
  std::string StackName;
};

}  // namespace kestro
