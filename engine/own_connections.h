#pragma once
// OwnConnections: the local endpoints of this program's own outbound
// connections to this machine. A client whose address and port are one of
// them is the program itself: a mapping relays, by a way no check of the
// table sees (a name that resolves to this machine, rows that point at each
// other through such names), onto one of the program's own listeners, and
// every connection would come back again and again. Refusing such a client
// makes the loop cost one refused connection instead of an endless storm.
//
// Only connections to this machine, to a port one of the program's
// listeners holds, are entered, so a program that relays elsewhere pays
// nothing for the check but one look at an empty table.
//
// Thread safe.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"

namespace kestro {

class OwnConnections {
 public:
  static OwnConnections& Shared();

  // One outbound connection's entry, removed when it goes.
  class Entry {
   public:
    Entry(OwnConnections& table, std::string key) : table_(table), key_(std::move(key)) {}
    ~Entry() { table_.Remove(key_); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    OwnConnections& table_;
    const std::string key_;
  };

  // Enters the local endpoint `ip`:`port` of an outbound connection.
  std::unique_ptr<Entry> Add(const std::string& ip, int port);
  bool Contains(const std::string& ip, int port) const;

  // A port one of the program's listeners holds, entered while it listens.
  class Listener {
   public:
    Listener(OwnConnections& table, int port) : table_(table), port_(port) {}
    ~Listener() { table_.RemoveListener(port_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

   private:
    OwnConnections& table_;
    const int port_;
  };
  std::unique_ptr<Listener> AddListener(int port);
  // Whether an outbound connection to `port` may reach one of the
  // program's listeners.
  bool Listens(int port) const;

  // Whether `ip`, the remote address of an outbound connection, is this
  // machine: a loopback address, or one of `machine`'s addresses.
  static bool IsThisMachine(const std::string& ip, const std::vector<std::string>& machine);
  // The addresses this machine's interfaces hold, as the stack writes them.
  static std::vector<std::string> MachineAddresses();

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable Mutex mutex;
    std::unordered_map<std::string, int> keys GUARDED_BY(mutex);  // with how many hold each
  };

  static std::string KeyOf(const std::string& ip, int port);
  Shard& ShardOf(const std::string& key) const;
  void Remove(const std::string& key);
  void RemoveListener(int port);

  mutable std::array<Shard, kShards> shards_;
  mutable Mutex listenersMutex_;
  std::unordered_map<int, int> listeners_ GUARDED_BY(listenersMutex_);  // with how many hold each
  // The ports of listeners_, one bit each, changed under its lock and read
  // without it: every connection to this machine asks.
  std::array<std::atomic<std::uint64_t>, 65536 / 64> listening_{};
  std::atomic<std::size_t> count_{0};
};

}  // namespace kestro
