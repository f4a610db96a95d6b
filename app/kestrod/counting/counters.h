#pragma once
// What kestrod counts while it runs, for the status line the service
// manager shows and for the metrics endpoint: per mapping, the connections
// open, accepted and refused, the outbound connects that failed and the
// bytes each way; for the program, the reloads and the mappings active and
// failed.
//
// Counted from the peer and accepting threads with relaxed atomics, once per
// connection event (never per byte: the bytes of a connection are added
// when it ends), and read from any thread. A read of several counters is not
// one instant's picture; each counter is exact on its own.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/conn/datagram_counters.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kestro {

// Why an outbound connect failed.
enum class ConnectFailure { kRefused, kUnreachable, kTimedOut, kOther };
inline constexpr std::size_t kConnectFailureKinds = 4;

// Sorts a failed connect's error number (kErr..., 0 when there was none).
ConnectFailure ConnectFailureOf(int errorNumber);

// Which mapping a set of counters belongs to.
struct MappingName {
  std::string localHost;  // empty: every local address
  int localPort = 0;
  std::string remoteHost;
  int remotePort = 0;
};

class ProgramCounters;

// The counters of one mapping (one mapper: a row, or one port of the
// range). Every count also goes into the program's totals.
class MappingCounters {
 public:
  MappingCounters(MappingName name, std::shared_ptr<ProgramCounters> program)
      : name_(std::move(name)), program_(std::move(program)) {}
  MappingCounters(const MappingCounters&) = delete;
  MappingCounters& operator=(const MappingCounters&) = delete;

  const MappingName& Name() const { return name_; }

  // A client was accepted; it is open until Ended.
  void Accepted();
  // An accepted client's connection has ended, with the bytes the relay
  // took from the client and wrote to it (0 when it never relayed).
  void Ended(std::int64_t fromClient, std::int64_t toClient);
  // A client was refused by the access rules, right after its accept.
  void Refused();
  // An accepted client was closed unserved: no thread could be had for it.
  void Dropped();
  // The outbound connect of an accepted client failed (counted besides its
  // Ended).
  void ConnectFailed(ConnectFailure why);

  std::int64_t Open() const { return open_.load(std::memory_order_relaxed); }
  std::int64_t AcceptedTotal() const { return accepted_.load(std::memory_order_relaxed); }
  std::int64_t RefusedTotal() const { return refused_.load(std::memory_order_relaxed); }
  std::int64_t DroppedTotal() const { return dropped_.load(std::memory_order_relaxed); }
  std::int64_t ConnectFailures(ConnectFailure why) const {
    return connectFailures_[static_cast<std::size_t>(why)].load(std::memory_order_relaxed);
  }
  std::int64_t BytesFromClients() const { return fromClients_.load(std::memory_order_relaxed); }
  std::int64_t BytesToClients() const { return toClients_.load(std::memory_order_relaxed); }

 private:
  const MappingName name_;
  const std::shared_ptr<ProgramCounters> program_;
  std::atomic<std::int64_t> open_{0};
  std::atomic<std::int64_t> accepted_{0};
  std::atomic<std::int64_t> refused_{0};
  std::atomic<std::int64_t> dropped_{0};
  std::array<std::atomic<std::int64_t>, kConnectFailureKinds> connectFailures_{};
  std::atomic<std::int64_t> fromClients_{0};
  std::atomic<std::int64_t> toClients_{0};
};

// A UDP mapping's counters, kept by its relay (datagram_counters.h).
struct DatagramMappingCounters {
  MappingName name;
  std::shared_ptr<const DatagramCounters> counters;
};

// The program's counters, and the mappings that count now.
class ProgramCounters {
 public:
  // Lists a UDP mapping's counters while anybody else holds them: its
  // mapper does, so a mapping stopped by a reload leaves the list with it.
  void AddDatagramMapping(MappingName name, const std::shared_ptr<const DatagramCounters>& counters)
      EXCLUDES(mutex_);
  // The UDP mappings counting now, in the order they were added.
  std::vector<DatagramMappingCounters> DatagramMappings() const EXCLUDES(mutex_);
  // UDP sessions open now, over the UDP mappings counting now.
  std::int64_t UdpSessionsOpen() const;

  // Counters for a new mapper. They are listed while anybody holds them:
  // the mapper's handlers do, so a mapping stopped by a reload leaves the
  // list with its mapper.
  static std::shared_ptr<MappingCounters> AddMapping(const std::shared_ptr<ProgramCounters>& self,
                                                     MappingName name) EXCLUDES(mutex_);
  // The mappings counting now, in the order they were added.
  std::vector<std::shared_ptr<MappingCounters>> Mappings() const EXCLUDES(mutex_);

  // After every start and reload that applied the table.
  void Applied(int active, int failed);
  // A reload that applied the table (not one that kept the old one).
  void Reloaded() { reloads_.fetch_add(1, std::memory_order_relaxed); }

  std::int64_t Reloads() const { return reloads_.load(std::memory_order_relaxed); }
  int MappingsActive() const { return active_.load(std::memory_order_relaxed); }
  int MappingsFailed() const { return failed_.load(std::memory_order_relaxed); }
  // Over every mapping since the start: these never go down, not even when
  // a mapping is stopped.
  std::int64_t AcceptedTotal() const { return accepted_.load(std::memory_order_relaxed); }
  std::int64_t RefusedTotal() const { return refused_.load(std::memory_order_relaxed); }
  // Open now, over the mappings counting now.
  std::int64_t Open() const;

 private:
  friend class MappingCounters;

  mutable Mutex mutex_;
  mutable std::vector<std::weak_ptr<MappingCounters>> mappings_ GUARDED_BY(mutex_);
  struct ListedDatagramMapping {
    MappingName name;
    std::weak_ptr<const DatagramCounters> counters;
  };
  mutable std::vector<ListedDatagramMapping> datagramMappings_ GUARDED_BY(mutex_);
  std::atomic<std::int64_t> reloads_{0};
  std::atomic<int> active_{0};
  std::atomic<int> failed_{0};
  std::atomic<std::int64_t> accepted_{0};
  std::atomic<std::int64_t> refused_{0};
};

}  // namespace kestro
