#pragma once
// What one UDP relay counts: its sessions, the datagrams and bytes each
// way, and what it refused or lost. Written by the relay's loop thread, once
// per batch of datagrams, and read from any thread; each counter is exact
// on its own, a read of several is not one instant's picture.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestro {

// Why a datagram was lost on its way.
enum class DatagramLoss {
  kTruncated,   // larger than the system would hand over whole
  kSendFailed,  // the socket's queue was full, or the send failed
  kNoSession,   // no session could be made for it (out of descriptors)
};
inline constexpr std::size_t kDatagramLossKinds = 3;

// Why a session ended.
enum class SessionEnd {
  kIdle,     // silent both ways for the idle time-out
  kEvicted,  // the least recently used, when a new client met the cap
};

class DatagramCounters {
 public:
  void SessionMade() {
    open_.fetch_add(1, kOrder);
    made_.fetch_add(1, kOrder);
  }
  void SessionEnded(SessionEnd why) {
    open_.fetch_sub(1, kOrder);
    if (why == SessionEnd::kEvicted) evicted_.fetch_add(1, kOrder);
  }
  // The sessions a stopped relay still held.
  void SessionsClosed(std::int64_t count) { open_.fetch_sub(count, kOrder); }
  void FromClients(std::int64_t datagrams, std::int64_t bytes) {
    toRemote_.fetch_add(datagrams, kOrder);
    bytesToRemote_.fetch_add(bytes, kOrder);
  }
  void ToClients(std::int64_t datagrams, std::int64_t bytes) {
    toClients_.fetch_add(datagrams, kOrder);
    bytesToClients_.fetch_add(bytes, kOrder);
  }
  void Refused() { refused_.fetch_add(1, kOrder); }
  void Lost(DatagramLoss why, std::int64_t datagrams = 1) {
    lost_[static_cast<std::size_t>(why)].fetch_add(datagrams, kOrder);
  }
  // The remote reported a datagram unreachable (ICMP port unreachable).
  void Unreachable(std::int64_t count = 1) { unreachable_.fetch_add(count, kOrder); }

  std::int64_t Open() const { return open_.load(kOrder); }
  std::int64_t Made() const { return made_.load(kOrder); }
  std::int64_t Evicted() const { return evicted_.load(kOrder); }
  std::int64_t DatagramsToRemote() const { return toRemote_.load(kOrder); }
  std::int64_t BytesToRemote() const { return bytesToRemote_.load(kOrder); }
  std::int64_t DatagramsToClients() const { return toClients_.load(kOrder); }
  std::int64_t BytesToClients() const { return bytesToClients_.load(kOrder); }
  std::int64_t RefusedTotal() const { return refused_.load(kOrder); }
  std::int64_t LostTotal(DatagramLoss why) const {
    return lost_[static_cast<std::size_t>(why)].load(kOrder);
  }
  std::int64_t UnreachableTotal() const { return unreachable_.load(kOrder); }

 private:
  static constexpr std::memory_order kOrder = std::memory_order_relaxed;
  std::atomic<std::int64_t> open_{0};
  std::atomic<std::int64_t> made_{0};
  std::atomic<std::int64_t> evicted_{0};
  std::atomic<std::int64_t> toRemote_{0};
  std::atomic<std::int64_t> bytesToRemote_{0};
  std::atomic<std::int64_t> toClients_{0};
  std::atomic<std::int64_t> bytesToClients_{0};
  std::atomic<std::int64_t> refused_{0};
  std::array<std::atomic<std::int64_t>, kDatagramLossKinds> lost_{};
  std::atomic<std::int64_t> unreachable_{0};
};

}  // namespace kestro
