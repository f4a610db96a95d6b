#pragma once
// Which local ports send the remote a PROXY protocol header, and which
// version, from --proxy-protocol VERSION@PORTS:
//   v1@8080          one port
//   v2@3000-3009     a range FIRST-LAST
// Repeatable. A port given both versions is a fault: a remote reads one.

#include <string>
#include <string_view>
#include <vector>

#include "app/kestrod/options/port_range.h"
#include "net/conn/proxy_header.h"

namespace kestro {

class ProxyPorts {
 public:
  // Adds what `text` asks for; false, with `why` set and nothing added,
  // when it is not VERSION@PORTS or gives a port the other version.
  bool Add(std::string_view text, std::string& why);
  // kNone for a port that no --proxy-protocol names.
  ProxyVersion VersionFor(int localPort) const;
  bool Empty() const { return ranges_.empty(); }

 private:
  struct Range {
    ProxyVersion version;
    PortRange ports;
  };
  std::vector<Range> ranges_;
};

}  // namespace kestro
