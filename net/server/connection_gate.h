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
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kestro {

// What OnFullChange tells.
enum class GateState {
  kFull,       // the last place was kept
  kPlaceFree,  // a place came free after that
};

class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
 public:
  // A place taken at the gate; destroying it gives the place back. A place
  // is first only held for an accept that may find no connection; Keep says
  // a connection came, and only kept places count for OnFullChange.
  class Place {
   public:
    explicit Place(std::shared_ptr<ConnectionGate> gate) : gate_(std::move(gate)) {}
    ~Place() { gate_->GiveBack(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    void Keep() { gate_->Kept(); }

   private:
    std::shared_ptr<ConnectionGate> gate_;
  };

  // `limit` places; 0 or less means no limit.
  explicit ConnectionGate(int limit) : limit_(limit > 0 ? limit : 0) {}
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  int Limit() const { return limit_; }
  int Open() const EXCLUDES(mutex_);  // places taken now

  // A place, or null while all are taken.
  std::unique_ptr<Place> TryTake() EXCLUDES(mutex_);
  // Waits while all places are taken, at most `limit`, or until `stop`
  // returns true (checked under the gate's lock, see WakeAll). True when a
  // place is free.
  bool WaitForPlace(std::chrono::milliseconds limit, const std::function<bool()>& stop)
      EXCLUDES(mutex_);
  // Wakes every waiter to check its stop condition again.
  void WakeAll() EXCLUDES(mutex_);

  // Told kFull when the last place is kept and kPlaceFree when one comes
  // free again after that, on a thread that kept or gave back a place. The
  // calls come one at a time and in the order of the changes, and never
  // under the gate's lock: a notice that is slow, or never returns, holds
  // up only its own thread, and the others go on taking and giving back
  // places (their changes are told by the thread already telling). Set
  // before the gate is used; a failure of it is dropped (it only feeds a
  // log).
  std::function<void(GateState state)> OnFullChange;

 private:
  void Kept() EXCLUDES(mutex_);
  void GiveBack() EXCLUDES(mutex_);
  // Records a change of the state that the notices tell; true when the
  // caller is to tell it, since no other thread is telling changes now.
  bool Changed() REQUIRES(mutex_);
  // Tells the changes not yet told, in order, until none is left.
  void TellChanges() EXCLUDES(mutex_);
  void Notify(GateState state);

  const int limit_;
  mutable Mutex mutex_;
  CondVar freed_;
  int taken_ GUARDED_BY(mutex_) = 0;
  // Whether the last change made the gate full; the changes alternate, so
  // the count of those not yet told says what each of them was.
  bool full_ GUARDED_BY(mutex_) = false;
  std::uint64_t untold_ GUARDED_BY(mutex_) = 0;
  bool telling_ GUARDED_BY(mutex_) = false;  // a thread is in TellChanges
};

}  // namespace kestro
