#include "net/server/accept_point.h"

#include <sys/epoll.h>

#include <array>
#include <chrono>

namespace kestro {

namespace {

constexpr std::uint32_t kOneShot = EPOLLIN | EPOLLONESHOT;

}  // namespace

std::shared_ptr<AcceptPoint> AcceptPoint::Make(const std::vector<SocketLease>& listening) {
  // The wake-up stays set once Stop gives it: it wakes every waiter, each in
  // turn.
  // A refusal is no failure of the server, which then listens without a
  // point, only without followers.
  std::unique_ptr<Set> set = Set::Make(WakeMode::kForGood);
  if (!set) return nullptr;
  std::shared_ptr<AcceptPoint> point(new AcceptPoint(std::move(set), listening));
  for (Listening& entry : point->listening_) {
    if (point->set_->Add(entry.socket->Fd(), kOneShot, entry) != 0) return nullptr;
  }
  return point;
}

AcceptPoint::AcceptPoint(std::unique_ptr<Set> set, const std::vector<SocketLease>& listening)
    : set_(std::move(set)) {
  listening_.reserve(listening.size());
  for (const SocketLease& socket : listening) listening_.push_back(Listening{socket});
}

AcceptPoint::Wait AcceptPoint::Next(Waiter waiter, int timeoutMs, Listening*& ready) {
  if (waiter == Waiter::kListener && !StepAsideForFollowers(timeoutMs)) {
    return Stopped() ? Wait::kStopped : Wait::kIdle;
  }
  // One event at a time: a waiter told of two sockets would hold the second
  // one back from everybody else.
  std::array<Set::Event, 1> event;
  if (waiter == Waiter::kFollower) FollowerWaits();
  const int count = set_->Wait(event, timeoutMs);
  if (waiter == Waiter::kFollower) FollowerWaited();
  if (Stopped()) return Wait::kStopped;
  if (count == 0 || event[0].entry == nullptr) return Wait::kIdle;
  ready = event[0].entry;
  return Wait::kReady;
}

bool AcceptPoint::StepAsideForFollowers(int timeoutMs) {
  MutexLock lock(mutex_);
  if (waiting_ == 0) return !stopped_;
  listenerAside_ = true;
  const bool none =
      noFollowerWaits_.WaitFor(mutex_, std::chrono::milliseconds(timeoutMs),
                               [this]() REQUIRES(mutex_) { return waiting_ == 0 || stopped_; });
  listenerAside_ = false;
  return none && !stopped_;
}

void AcceptPoint::FollowerWaits() {
  MutexLock lock(mutex_);
  ++waiting_;
}

void AcceptPoint::FollowerWaited() {
  MutexLock lock(mutex_);
  // Woken only when it stepped aside: a listener in its wait stays there.
  if (--waiting_ == 0 && listenerAside_) noFollowerWaits_.NotifyOne();
}

bool AcceptPoint::OnlyFollowersWait() const {
  MutexLock lock(mutex_);
  return listenerAside_ && waiting_ > 0;
}

void AcceptPoint::Rearm(Listening& listening) {
  // Silent: it cannot fail while the socket is leased here and the set
  // lives, and a socket the server has closed is not waited on again anyway.
  set_->Modify(listening.socket->Fd(), kOneShot, listening);
}

void AcceptPoint::Stop() {
  MutexLock lock(mutex_);
  if (!stopped_) {
    stopped_ = true;
    set_->Wake();
    noFollowerWaits_.NotifyAll();
  }
  // Seats are waited for too: a follower holds the listening sockets open
  // (and so their ports bound) for as long as it holds its seat.
  left_.Wait(mutex_, [this]() REQUIRES(mutex_) { return accepting_ == 0 && followers_ == 0; });
}

bool AcceptPoint::Stopped() const {
  MutexLock lock(mutex_);
  return stopped_;
}

bool AcceptPoint::EnterAccept() {
  MutexLock lock(mutex_);
  if (stopped_) return false;
  ++accepting_;
  return true;
}

void AcceptPoint::LeaveAccept() {
  MutexLock lock(mutex_);
  if (--accepting_ == 0) left_.NotifyAll();
}

std::unique_ptr<AcceptPoint::Seat> AcceptPoint::TakeSeat(
    const std::shared_ptr<AcceptPoint>& point) {
  {
    MutexLock lock(point->mutex_);
    if (point->stopped_ || point->followers_ >= kMaxFollowers) return nullptr;
    ++point->followers_;
  }
  try {
    return std::make_unique<Seat>(point);
  } catch (...) {
    point->LeaveFollowers();
    throw;
  }
}

std::size_t AcceptPoint::FollowerCount() const {
  MutexLock lock(mutex_);
  return followers_;
}

void AcceptPoint::LeaveFollowers() {
  MutexLock lock(mutex_);
  if (--followers_ == 0) left_.NotifyAll();
}

}  // namespace kestro
