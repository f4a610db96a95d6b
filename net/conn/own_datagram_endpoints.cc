#include "net/conn/own_datagram_endpoints.h"

namespace kestro {

OwnDatagramEndpoints& OwnDatagramEndpoints::Shared() {
  // Never destroyed: relays may still end their sessions while the program
  // ends.
  static auto* const table = new OwnDatagramEndpoints;
  return *table;
}

std::string OwnDatagramEndpoints::KeyOf(const std::string& ip, int port) {
  return ip + "|" + std::to_string(port);
}

void OwnDatagramEndpoints::Add(const std::string& ip, int port) {
  MutexLock lock(mutex_);
  keys_.insert(KeyOf(ip, port));
  size_.store(keys_.size(), std::memory_order_relaxed);
}

void OwnDatagramEndpoints::Remove(const std::string& ip, int port) {
  MutexLock lock(mutex_);
  keys_.erase(KeyOf(ip, port));
  size_.store(keys_.size(), std::memory_order_relaxed);
}

bool OwnDatagramEndpoints::Contains(const std::string& ip, int port) const {
  if (size_.load(std::memory_order_relaxed) == 0) return false;
  MutexLock lock(mutex_);
  return keys_.count(KeyOf(ip, port)) != 0;
}

}  // namespace kestro
