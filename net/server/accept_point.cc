#include "net/server/accept_point.h"

#include <sys/epoll.h>

#include <chrono>
#include <thread>

#include "net/stack/sockets_ops.h"

namespace kestro {

namespace {

// The stop counter's entry; listening sockets are entered with their
// descriptor, which is never -1.
constexpr std::uint64_t kStopEntry = ~std::uint64_t{0};

epoll_event OneShot(int fd) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = static_cast<std::uint32_t>(fd);
  return event;
}

}  // namespace

std::shared_ptr<AcceptPoint> AcceptPoint::Make(const std::vector<SocketLease>& listening) {
  const int epoll = sockops::EpollCreate();
  const int stop = epoll >= 0 ? sockops::MakeEventCounter() : -1;
  bool watched = stop >= 0;
  if (watched) {
    // Level-triggered and never drained: once signalled it wakes every
    // waiter, each in turn.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kStopEntry;
    watched = sockops::EpollControl(epoll, EPOLL_CTL_ADD, stop, &event) == 0;
  }
  for (const SocketLease& lease : listening) {
    if (!watched) break;
    epoll_event event = OneShot(lease->Fd());
    watched = sockops::EpollControl(epoll, EPOLL_CTL_ADD, lease->Fd(), &event) == 0;
  }
  if (!watched) {
    for (int fd : {epoll, stop}) {
      if (fd >= 0) sockops::CloseQuietly(fd);
    }
    return nullptr;
  }
  return std::shared_ptr<AcceptPoint>(new AcceptPoint(epoll, stop, listening));
}

AcceptPoint::AcceptPoint(int epoll, int stop, std::vector<SocketLease> listening)
    : epoll_(epoll), stop_(stop), listening_(std::move(listening)) {}

AcceptPoint::~AcceptPoint() {
  sockops::CloseQuietly(epoll_);
  sockops::CloseQuietly(stop_);
}

AcceptPoint::Wait AcceptPoint::Next(int timeoutMs, int& listening) {
  epoll_event event{};
  const int count = sockops::EpollWait(epoll_, &event, 1, timeoutMs);
  if (Stopped()) return Wait::kStopped;
  if (count < 0) {
    // Only a broken epoll descriptor fails a wait, and nothing mends it: a
    // pause keeps the listener from spinning on it; a follower leaves.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Wait::kIdle;
  }
  if (count == 0 || event.data.u64 == kStopEntry) return Wait::kIdle;
  listening = static_cast<int>(event.data.u64);
  return Wait::kReady;
}

void AcceptPoint::Rearm(int listening) {
  epoll_event event = OneShot(listening);
  // Cannot fail while the socket is leased here; a socket closed by the
  // server is not waited on again anyway.
  sockops::EpollControl(epoll_, EPOLL_CTL_MOD, listening, &event);
}

void AcceptPoint::Stop() {
  std::unique_lock lock(mutex_);
  if (!stopped_) {
    stopped_ = true;
    sockops::SignalEvent(stop_);
  }
  // Seats are waited for too: a follower holds the listening sockets open
  // (and so their ports bound) for as long as it holds its seat.
  left_.wait(lock, [this] { return accepting_ == 0 && followers_ == 0; });
}

bool AcceptPoint::Stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool AcceptPoint::EnterAccept() {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  ++accepting_;
  return true;
}

void AcceptPoint::LeaveAccept() {
  std::lock_guard lock(mutex_);
  if (--accepting_ == 0) left_.notify_all();
}

std::unique_ptr<AcceptPoint::Seat> AcceptPoint::TakeSeat(
    const std::shared_ptr<AcceptPoint>& point) {
  {
    std::lock_guard lock(point->mutex_);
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
  std::lock_guard lock(mutex_);
  return followers_;
}

void AcceptPoint::LeaveFollowers() {
  std::lock_guard lock(mutex_);
  if (--followers_ == 0) left_.notify_all();
}

}  // namespace kestro
