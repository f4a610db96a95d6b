#include "engine/loop_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "engine/mapping_controller.h"
#include "net/stack/endpoint_text.h"

namespace kestro {

namespace {

constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "localhost" and the names under it always name this machine's loopback.
bool IsLocalhostName(const std::string& host) {
  const std::string name = Lower(host);
  return name == "localhost" || name == "localhost." ||
         (name.size() > 10 && (name.ends_with(".localhost") || name.ends_with(".localhost.")));
}

std::string V4(const void* bytes) {
  return std::string(static_cast<const char*>(bytes), 4);
}

std::string V6(const void* bytes) {
  const auto* raw = static_cast<const unsigned char*>(bytes);
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), raw)) return V4(raw + 12);
  return std::string(reinterpret_cast<const char*>(raw), 16);
}

const std::string kLoopbackV4 = std::string("\x7f\x00\x00\x01", 4);
const std::string kLoopbackV6 = std::string(15, '\0') + '\x01';

std::vector<std::string> MachineAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  // Without the list only loopback and unspecified addresses are told
  // apart: the check is then weaker, never wrong.
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      addresses.push_back(V4(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      addresses.push_back(V6(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr));
    }
  }
  ::freeifaddrs(list);
  return addresses;
}

std::string LocalSide(const RowSettings& row) {
  return row.LocalHost.empty() ? std::to_string(row.LocalPort)
                               : EndpointText(row.LocalHost, row.LocalPort);
}

}  // namespace

std::vector<OwnListeners::Address> OwnListeners::AddressesOf(const std::string& host) {
  if (IsLocalhostName(host)) return {kLoopbackV4, kLoopbackV6};
  unsigned char bytes[16] = {};
  if (::inet_pton(AF_INET, host.c_str(), bytes) == 1) {
    // A connect to the unspecified address reaches this machine's loopback.
    const std::string address = V4(bytes);
    return {address == std::string(4, '\0') ? kLoopbackV4 : address};
  }
  if (::inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
    const std::string address = V6(bytes);
    return {address == std::string(16, '\0') ? kLoopbackV6 : address};
  }
  return {};
}

OwnListeners::OwnListeners(const MappingTable& table, const std::vector<int>& rangePorts)
    : machine_(MachineAddresses()) {
  for (const MappingEntry& entry : table.Rows) {
    RowSettings row;
    try {
      row = ReadRow(entry);
    } catch (const std::exception&) {
      continue;  // it never listens; its own fault is reported when it starts
    }
    // Port 0 is whatever port the system picks: no row can name it.
    if (row.LocalPort == 0) continue;
    Listener listener;
    if (row.LocalHost.empty()) {
      listener.on = Listener::On::kAll;
    } else if (row.LocalHost == "0.0.0.0") {
      listener.on = Listener::On::kAllIPv4;
    } else if (row.LocalHost == "::") {
      listener.on = Listener::On::kAllIPv6;
    } else {
      listener.on = Listener::On::kOne;
      listener.addresses = AddressesOf(row.LocalHost);
      // localhost listens on its first address, the IPv4 one.
      if (IsLocalhostName(row.LocalHost)) listener.addresses.resize(1);
    }
    byPort_[row.LocalPort].push_back(std::move(listener));
  }
  for (const int port : rangePorts) {
    if (port != 0) byPort_[port].push_back(Listener{Listener::On::kAll, {}});
  }
}

bool OwnListeners::IsThisMachine(const Address& address) const {
  if (address.size() == 4 && static_cast<unsigned char>(address[0]) == 127) return true;
  if (address == kLoopbackV6) return true;
  return std::find(machine_.begin(), machine_.end(), address) != machine_.end();
}

bool OwnListeners::Reaches(const std::vector<Address>& remote, const Listener& listener) const {
  for (const Address& address : remote) {
    switch (listener.on) {
      case Listener::On::kAll:
        if (IsThisMachine(address)) return true;
        break;
      case Listener::On::kAllIPv4:
        if (address.size() == 4 && IsThisMachine(address)) return true;
        break;
      case Listener::On::kAllIPv6:
        if (address.size() == 16 && IsThisMachine(address)) return true;
        break;
      case Listener::On::kOne:
        if (std::find(listener.addresses.begin(), listener.addresses.end(), address) !=
            listener.addresses.end()) {
          return true;
        }
        break;
    }
  }
  return false;
}

std::optional<std::string> OwnListeners::LoopFault(const RowSettings& row) const {
  const auto listeners = byPort_.find(row.MappedPort);
  if (row.MappedPort == 0 || listeners == byPort_.end()) return std::nullopt;
  const std::vector<Address> remote = AddressesOf(row.MappedHost);
  for (const Listener& listener : listeners->second) {
    if (Reaches(remote, listener)) {
      return "Mapping " + LocalSide(row) + " -> " + EndpointText(row.MappedHost, row.MappedPort) +
             " not started: its remote side is a port this program listens on, so every "
             "connection would come back to it";
    }
  }
  return std::nullopt;
}

std::optional<std::string> OwnListeners::RangeLoopFault(const RangeRule& range,
                                                        const std::vector<int>& rangePorts) const {
  const bool fixedPorts =
      std::any_of(rangePorts.begin(), rangePorts.end(), [](int port) { return port != 0; });
  if (!fixedPorts) return std::nullopt;
  const std::vector<Address> remote = AddressesOf(range.RangeHost);
  if (!Reaches(remote, Listener{Listener::On::kAll, {}})) return std::nullopt;
  return "Port range " + range.FirstPort + "-" + range.LastPort + " -> " + range.RangeHost +
         " not started: its ports listen on every address of this machine, so every "
         "connection would come back to them";
}

}  // namespace kestro
