#pragma once
// Which local ports relay UDP, from --udp PORTS (UDP beside TCP) and
// --udp-only PORTS (UDP alone, no TCP listener), PORTS being PORT or
// FIRST-LAST; both repeatable. A port given both ways is a fault: it either
// listens for TCP or it does not.

#include <string>
#include <string_view>
#include <vector>

#include "app/kestrod/options/port_range.h"

namespace kestro {

enum class UdpUse { kNone, kBesideTcp, kOnly };

class UdpPorts {
 public:
  // Adds what `text` asks for; false, with `why` set and nothing added,
  // when it is not PORTS or gives a port the other use.
  bool Add(std::string_view text, UdpUse use, std::string& why);
  UdpUse UseOf(int localPort) const;
  bool Empty() const { return ranges_.empty(); }

 private:
  struct Range {
    UdpUse use;
    PortRange ports;
  };
  std::vector<Range> ranges_;
};

}  // namespace kestro
