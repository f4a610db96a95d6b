#include "net/server/connection_gate.h"

namespace kestro {

int ConnectionGate::Open() const {
  MutexLock lock(mutex_);
  return taken_;
}

std::unique_ptr<ConnectionGate::Place> ConnectionGate::TryTake() {
  {
    MutexLock lock(mutex_);
    if (limit_ > 0 && taken_ >= limit_) return nullptr;
    ++taken_;
  }
  return std::make_unique<Place>(shared_from_this());
}

void ConnectionGate::Kept() {
  bool tell = false;
  {
    MutexLock lock(mutex_);
    if (limit_ == 0 || taken_ < limit_ || full_) return;
    tell = Changed();
  }
  if (tell) TellChanges();
}

void ConnectionGate::GiveBack() {
  bool wasFull = false;
  bool tell = false;
  {
    MutexLock lock(mutex_);
    wasFull = limit_ > 0 && taken_ == limit_;
    --taken_;
    if (full_) tell = Changed();
  }
  // Only listeners that wait on a full gate need waking, and only when it
  // stops being full: a gate below its limit wakes nobody.
  if (wasFull) freed_.NotifyAll();
  if (tell) TellChanges();
}

bool ConnectionGate::Changed() {
  full_ = !full_;
  ++untold_;
  if (telling_) return false;
  telling_ = true;
  return true;
}

// One thread at a time tells, outside the lock, so the notices keep the
// order of the changes while no notice holds up a place taken or given
// back. The oldest untold change is the current state when an odd number
// are untold, its opposite when an even number are.
void ConnectionGate::TellChanges() {
  for (;;) {
    GateState state = GateState::kFull;
    {
      MutexLock lock(mutex_);
      if (untold_ == 0) {
        telling_ = false;
        return;
      }
      const bool full = untold_ % 2 == 1 ? full_ : !full_;
      --untold_;
      state = full ? GateState::kFull : GateState::kPlaceFree;
    }
    Notify(state);
  }
}

void ConnectionGate::Notify(GateState state) {
  if (!OnFullChange) return;
  try {
    OnFullChange(state);
  } catch (...) {
    // Places are given back from destructors, and a notice is only a log
    // line: it must never end an accept or a connection's clean-up.
  }
}

bool ConnectionGate::WaitForPlace(std::chrono::milliseconds limit,
                                  const std::function<bool()>& stop) {
  MutexLock lock(mutex_);
  freed_.WaitFor(mutex_, limit,
                 [&]() REQUIRES(mutex_) { return limit_ == 0 || taken_ < limit_ || stop(); });
  return limit_ == 0 || taken_ < limit_;
}

void ConnectionGate::WakeAll() {
  // Taking the lock orders this after a waiter's check of its stop
  // condition, so a stop set before this call is never missed.
  { MutexLock lock(mutex_); }
  freed_.NotifyAll();
}

}  // namespace kestro
