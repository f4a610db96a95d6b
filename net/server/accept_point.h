#pragma once
// AcceptPoint: where the threads of one server wait for new connections
// together: its listener and the peer threads that have just finished a
// connection and stay for the next one (followers).
//
// A follower that is woken accepts the connection and serves it itself, so
// a steady stream of connections is served without a hand-over from the
// listener to another thread: one wake-up per connection instead of two.
// The system wakes one waiter per connection, the one that started waiting
// last, so the listener, which waits longest, only takes a connection when
// no follower waits; it then hands it over as before.
//
// Every listening socket is watched one-shot: the waiter that is told of a
// socket has it to itself until it calls Rearm, after its accept, so no two
// threads are woken for one connection.
//
// Thread safe. Shared (std::shared_ptr) by the server and its followers; the
// listening sockets stay open (leased) until the last holder lets go.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "net/stack/socket_descriptor.h"

namespace kestro {

class AcceptPoint {
 public:
  // At most this many followers wait at one server at a time; the other
  // threads park as before.
  static constexpr std::size_t kMaxFollowers = 8;

  // Watches the given listening sockets; null when the system refuses the
  // descriptors it needs (the listener then waits by itself).
  static std::shared_ptr<AcceptPoint> Make(const std::vector<SocketLease>& listening);
  ~AcceptPoint();
  AcceptPoint(const AcceptPoint&) = delete;
  AcceptPoint& operator=(const AcceptPoint&) = delete;

  enum class Wait { kReady, kIdle, kStopped };
  // Waits up to `timeoutMs` for a connection. With kReady, `listening` is
  // the socket to accept on, which is watched by nobody until Rearm.
  Wait Next(int timeoutMs, int& listening);
  void Rearm(int listening);

  // Wakes every waiter for good. Then waits until no follower is between
  // its wake-up and the listing of the connection it accepted (see
  // EnterAccept), so that every connection taken by a follower is on the
  // server's peer list once this returns, and until every follower has
  // given its seat back, so that none holds the listening sockets open any
  // more. Neither takes long: a stopped point wakes its waiters at once.
  // Not from a follower holding a seat.
  void Stop();
  bool Stopped() const;

  // A follower that was told of a connection enters before it touches its
  // server, and leaves once the accepted connection is listed (or dropped).
  // False when the point was stopped: the follower then leaves the server
  // alone.
  bool EnterAccept();
  void LeaveAccept();

  std::size_t FollowerCount() const;

  // A follower's place at the point, given back when destroyed.
  class Seat {
   public:
    explicit Seat(std::shared_ptr<AcceptPoint> point) : point_(std::move(point)) {}
    ~Seat() { point_->LeaveFollowers(); }
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    AcceptPoint& Point() const { return *point_; }

   private:
    std::shared_ptr<AcceptPoint> point_;
  };
  // A seat for one more follower; null when kMaxFollowers wait already or
  // the point was stopped.
  static std::unique_ptr<Seat> TakeSeat(const std::shared_ptr<AcceptPoint>& point);

 private:
  void LeaveFollowers();

  AcceptPoint(int epoll, int stop, std::vector<SocketLease> listening);

  const int epoll_;
  const int stop_;  // an event counter, signalled once by Stop
  const std::vector<SocketLease> listening_;
  mutable std::mutex mutex_;
  std::condition_variable left_;
  bool stopped_ = false;       // under mutex_
  int accepting_ = 0;          // under mutex_
  std::size_t followers_ = 0;  // under mutex_
};

}  // namespace kestro
