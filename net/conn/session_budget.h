#pragma once
// SessionBudget: how many UDP sessions the program holds at once, over
// every mapping. Each session holds a descriptor, and clients can make
// sessions at will (a source address is one field of a datagram), so
// without a bound over all mappings a flood on many UDP ports would take
// the descriptors that TCP connections and reloads need.
//
// Thread safe: the relays of every loop take and give places at once.

#include <atomic>
#include <cstddef>

namespace kestro {

class SessionBudget {
 public:
  explicit SessionBudget(std::size_t limit) : limit_(limit) {}
  SessionBudget(const SessionBudget&) = delete;
  SessionBudget& operator=(const SessionBudget&) = delete;

  // One place, or false when all are held.
  bool Take() {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (held >= limit_) return false;
    } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t places = 1) { held_.fetch_sub(places, std::memory_order_relaxed); }
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t Limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace kestro
