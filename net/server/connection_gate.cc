#include "net/server/connection_gate.h"

namespace kestro {

ConnectionGate::Place::~Place() {
  gate_->GiveBack();
}

void ConnectionGate::Place::Keep() {
  gate_->Kept();
}

ConnectionGate::ConnectionGate(int limit) : limit_(limit > 0 ? limit : 0) {}

int ConnectionGate::Open() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

std::unique_ptr<ConnectionGate::Place> ConnectionGate::TryTake() {
  {
    std::lock_guard lock(mutex_);
    if (limit_ > 0 && taken_ >= limit_) return nullptr;
    ++taken_;
  }
  return std::make_unique<Place>(shared_from_this());
}

// The notices are given under the lock, so that they come in the order of
// the changes they tell of; they are rare, one per change of state.
void ConnectionGate::Kept() {
  std::lock_guard lock(mutex_);
  if (limit_ == 0 || taken_ < limit_ || toldFull_) return;
  toldFull_ = true;
  Notify(true);
}

void ConnectionGate::GiveBack() {
  bool wasFull = false;
  {
    std::lock_guard lock(mutex_);
    wasFull = limit_ > 0 && taken_ == limit_;
    --taken_;
    if (toldFull_) Notify(false);
    toldFull_ = false;
  }
  // Only listeners that wait on a full gate need waking, and only when it
  // stops being full: a gate below its limit wakes nobody.
  if (wasFull) freed_.notify_all();
}

void ConnectionGate::Notify(bool full) {
  if (!OnFullChange) return;
  try {
    OnFullChange(full);
  } catch (...) {
    // Places are given back from destructors, and a notice is only a log
    // line: it must never end an accept or a connection's clean-up.
  }
}

bool ConnectionGate::WaitForPlace(std::chrono::milliseconds limit,
                                  const std::function<bool()>& stop) {
  std::unique_lock lock(mutex_);
  freed_.wait_for(lock, limit, [&] { return limit_ == 0 || taken_ < limit_ || stop(); });
  return limit_ == 0 || taken_ < limit_;
}

void ConnectionGate::WakeAll() {
  // Taking the lock orders this after a waiter's check of its stop
  // condition, so a stop set before this call is never missed.
  { std::lock_guard lock(mutex_); }
  freed_.notify_all();
}

}  // namespace kestro
