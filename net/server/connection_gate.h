#pragma once
// ConnectionGate: a limit on the connections that several servers hold
// open together. A listener takes a place before it accepts, so a client
// beyond the limit stays in the system's accept queue until a place is free,
// instead of being accepted and closed at once. Each accepted connection
// holds its place until it is destroyed.
//
// Thread safe: listeners take places, peer threads give them back, and the
// owning thread wakes the listeners when it stops them. Made with
// std::make_shared: every place keeps its gate alive, since a connection may
// outlive the servers and the program's own hold on the gate.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kestro {

class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
 public:
  // A place taken at the gate; destroying it gives the place back. A place
  // is first only held for an accept that may find no connection; Keep says
  // a connection came, and only kept places count for OnFullChange.
  class Place {
   public:
    explicit Place(std::shared_ptr<ConnectionGate> gate) : gate_(std::move(gate)) {}
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    void Keep();

   private:
    std::shared_ptr<ConnectionGate> gate_;
  };

  // `limit` places; 0 or less means no limit.
  explicit ConnectionGate(int limit);
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  int Limit() const { return limit_; }
  int Open() const;  // places taken now

  // A place, or null while all are taken.
  std::unique_ptr<Place> TryTake();
  // Waits while all places are taken, at most `limit`, or until `stop`
  // returns true (checked under the gate's lock, see WakeAll). True when a
  // place is free.
  bool WaitForPlace(std::chrono::milliseconds limit, const std::function<bool()>& stop);
  // Wakes every waiter to check its stop condition again.
  void WakeAll();

  // Called with true when the last place is kept and with false when one
  // comes free again after that, on the thread that kept or gave back the
  // place, under the gate's lock so that the calls come in order: it must
  // not call the gate. Set before the gate is used; a failure of it is
  // dropped (it only feeds a log).
  std::function<void(bool full)> OnFullChange;

 private:
  void Kept();
  void GiveBack();
  void Notify(bool full);

  const int limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int taken_ = 0;
  bool toldFull_ = false;  // OnFullChange(true) was the last notice
};

}  // namespace kestro
