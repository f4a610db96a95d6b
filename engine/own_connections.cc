#include "engine/own_connections.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <functional>

namespace kestro {

OwnConnections& OwnConnections::Shared() {
  static auto* const table = new OwnConnections;  // never destroyed: entries may outlive main
  return *table;
}

std::string OwnConnections::KeyOf(const std::string& ip, int port) {
  // The stack writes a link-local address with its interface; the
  // endpoint is the address alone.
  const std::size_t scope = ip.find('%');
  return (scope == std::string::npos ? ip : ip.substr(0, scope)) + "|" + std::to_string(port);
}

OwnConnections::Shard& OwnConnections::ShardOf(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

std::unique_ptr<OwnConnections::Entry> OwnConnections::Add(const std::string& ip, int port) {
  std::string key = KeyOf(ip, port);
  Shard& shard = ShardOf(key);
  {
    MutexLock lock(shard.mutex);
    ++shard.keys[key];
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  return std::make_unique<Entry>(*this, std::move(key));
}

void OwnConnections::Remove(const std::string& key) {
  Shard& shard = ShardOf(key);
  {
    MutexLock lock(shard.mutex);
    const auto found = shard.keys.find(key);
    if (found != shard.keys.end() && --found->second == 0) shard.keys.erase(found);
  }
  count_.fetch_sub(1, std::memory_order_relaxed);
}

bool OwnConnections::Contains(const std::string& ip, int port) const {
  if (count_.load(std::memory_order_relaxed) == 0) return false;
  const std::string key = KeyOf(ip, port);
  const Shard& shard = ShardOf(key);
  MutexLock lock(shard.mutex);
  return shard.keys.contains(key);
}

namespace {

constexpr std::uint64_t BitOf(int port) {
  return std::uint64_t{1} << (static_cast<unsigned>(port) % 64);
}

}  // namespace

std::unique_ptr<OwnConnections::Listener> OwnConnections::AddListener(int port) {
  if (port <= 0 || port > 65535) return nullptr;
  {
    MutexLock lock(listenersMutex_);
    if (++listeners_[port] == 1) {
      listening_[static_cast<std::size_t>(port) / 64].fetch_or(BitOf(port),
                                                               std::memory_order_relaxed);
    }
  }
  return std::make_unique<Listener>(*this, port);
}

void OwnConnections::RemoveListener(int port) {
  MutexLock lock(listenersMutex_);
  const auto found = listeners_.find(port);
  if (found == listeners_.end() || --found->second != 0) return;
  listeners_.erase(found);
  listening_[static_cast<std::size_t>(port) / 64].fetch_and(~BitOf(port),
                                                            std::memory_order_relaxed);
}

bool OwnConnections::Listens(int port) const {
  if (port <= 0 || port > 65535) return false;
  return (listening_[static_cast<std::size_t>(port) / 64].load(std::memory_order_relaxed) &
          BitOf(port)) != 0;
}

bool OwnConnections::IsThisMachine(const std::string& ip, const std::vector<std::string>& machine) {
  if (ip.starts_with("127.") || ip.starts_with("::ffff:127.") || ip == "::1") return true;
  const std::size_t scope = ip.find('%');
  const std::string bare = scope == std::string::npos ? ip : ip.substr(0, scope);
  for (const std::string& address : machine) {
    if (address == bare) return true;
  }
  return false;
}

std::vector<std::string> OwnConnections::MachineAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  // Without the list only loopback is told apart: the check is weaker then,
  // never wrong.
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const int family = entry->ifa_addr->sa_family;
    const void* bytes = nullptr;
    if (family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      bytes = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(family, bytes, text, sizeof text) != nullptr) addresses.emplace_back(text);
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace kestro
