#pragma once
// OwnDatagramEndpoints: the local endpoints of this program's own UDP
// sessions toward this machine. A UDP client whose address and port are
// one of them is the program itself: a mapping relays, by a way no check of
// the table sees (a name that stands for this machine), onto one of the
// program's own UDP ports, and each datagram would come back again and
// again, making a session at every turn. Refusing such a client ends the
// loop at its first turn.
//
// Only sessions of mappings whose remote is this machine enter their
// endpoints, so a program that relays elsewhere pays one look at an empty
// table per new session, and nothing per datagram.
//
// Thread safe: the relays of every loop enter, remove and look at once.

#include <atomic>
#include <cstddef>
#include <string>
#include <unordered_set>

#include "platform/mutex.h"

namespace kestro {

class OwnDatagramEndpoints {
 public:
  static OwnDatagramEndpoints& Shared();

  // `ip` as DatagramRelay writes a client's: an IPv4 address as one.
  void Add(const std::string& ip, int port) EXCLUDES(mutex_);
  void Remove(const std::string& ip, int port) EXCLUDES(mutex_);
  bool Contains(const std::string& ip, int port) const EXCLUDES(mutex_);

 private:
  static std::string KeyOf(const std::string& ip, int port);
  mutable Mutex mutex_;
  std::unordered_set<std::string> keys_ GUARDED_BY(mutex_);
  std::atomic<std::size_t> size_{0};  // read without the lock: most tables are empty
};

}  // namespace kestro
