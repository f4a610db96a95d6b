#pragma once
// A mapping whose remote side is one of the program's own listening ports
// relays every connection back into the program, which relays it again:
// one client becomes an endless storm of connections that eats every
// thread and descriptor. OwnListeners knows where the mappings of a table
// listen and tells which rows, and whether the range, would relay onto one
// of them, from the table alone, before any socket exists.
//
// A remote host counts when it is written as an address (or "localhost",
// which always names this machine): a loopback address, an unspecified
// address (0.0.0.0, ::), which reaches this machine, or an address one of
// its interfaces holds. Any other name is not looked up here: a check must
// never wait for a name server.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/mapping_table.h"

namespace kestro {

struct RowSettings;

class OwnListeners {
 public:
  // The listeners of every readable row with a fixed local port, and one
  // on all addresses for every port of the enabled range (`rangePorts`).
  OwnListeners(const MappingTable& table, const std::vector<int>& rangePorts);

  // The message for a row whose remote side is one of the listeners, the
  // row named by its ports and hosts; nullopt for any other row.
  std::optional<std::string> LoopFault(const RowSettings& row) const;

  // The same for the range: its ports listen on all addresses and each
  // relays to the same port on the range's host, so a range whose host is
  // this machine loops on every port.
  std::optional<std::string> RangeLoopFault(const RangeRule& range,
                                            const std::vector<int>& rangePorts) const;

 private:
  // An address in the form the comparison uses: IPv4 as 4 bytes (an
  // IPv4-mapped IPv6 address included), IPv6 as 16.
  using Address = std::string;

  struct Listener {
    enum class On { kAllIPv4, kAllIPv6, kAll, kOne };
    On on = On::kAll;
    std::vector<Address> addresses;  // for kOne; empty when it cannot be told
  };

  // The numeric addresses `host` stands for without a lookup.
  static std::vector<Address> AddressesOf(const std::string& host);
  bool IsThisMachine(const Address& address) const;
  bool Reaches(const std::vector<Address>& remote, const Listener& listener) const;

  std::map<int, std::vector<Listener>> byPort_;
  std::vector<Address> machine_;  // the addresses this machine's interfaces hold
};

}  // namespace kestro
