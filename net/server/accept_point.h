#pragma once
// AcceptPoint: where the threads of one server wait for new connections
// together: its listener and its followers.
//
// Follower: a peer thread that has finished its connection (or passed it on
// to a relay loop) and waits here for its server's next one, to accept and
// serve it itself; a steady stream of connections then costs one wake-up
// each instead of a wake-up of the listener and another of the thread it
// hands the connection to. So the listener stays out of the wait while a
// follower waits, and takes connections only while none does (all are
// serving, or none has come yet), handing each to a thread of the manager.
// A listener that is already waiting when a follower comes is left to its
// wait: the system wakes the waiter that started waiting last.
//
// Every listening socket is watched one-shot: the waiter that is told of a
// socket has it to itself until Rearm, after its accept, so no two threads
// are woken for one connection.
//
// Thread safe. Shared (std::shared_ptr) by the server and its followers; the
// listening sockets stay open (leased) until the last holder lets go.

#include <cstddef>
#include <memory>
#include <vector>

#include "net/stack/epoll_set.h"
#include "net/stack/socket_descriptor.h"
#include "platform/mutex.h"

namespace kestro {

class AcceptPoint {
 public:
  // At most this many followers wait at one server at a time; the other
  // finished threads go to their manager at once.
  static constexpr std::size_t kMaxFollowers = 8;

  // One listening socket watched here.
  struct Listening {
    SocketLease socket;
  };

  // Watches the given listening sockets; null when the system refuses the
  // descriptors it needs (the listener then waits on its sockets by itself,
  // and there are no followers).
  static std::shared_ptr<AcceptPoint> Make(const std::vector<SocketLease>& listening);
  AcceptPoint(const AcceptPoint&) = delete;
  AcceptPoint& operator=(const AcceptPoint&) = delete;

  enum class Wait { kReady, kIdle, kStopped };
  enum class Waiter { kListener, kFollower };
  // Waits up to `timeoutMs` for a connection. With kReady, `ready` is the
  // socket to accept on, which is watched by nobody until Rearm. The
  // listener waits for followers to stop waiting first, within the same
  // time.
  Wait Next(Waiter waiter, int timeoutMs, Listening*& ready);
  void Rearm(Listening& listening);

  // A waiter's time with the socket it was told of: rearms it when it ends,
  // whatever happened during it.
  class Turn {
   public:
    Turn(AcceptPoint& point, Listening& listening) : point_(point), listening_(listening) {}
    ~Turn() { point_.Rearm(listening_); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    int Fd() const { return listening_.socket->Fd(); }

   private:
    AcceptPoint& point_;
    Listening& listening_;
  };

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
  // A follower's accept, from EnterAccept to LeaveAccept.
  class Accepting {
   public:
    explicit Accepting(AcceptPoint& point) : point_(point), entered_(point.EnterAccept()) {}
    ~Accepting() {
      if (entered_) point_.LeaveAccept();
    }
    Accepting(const Accepting&) = delete;
    Accepting& operator=(const Accepting&) = delete;
    bool Entered() const { return entered_; }

   private:
    AcceptPoint& point_;
    const bool entered_;
  };

  std::size_t FollowerCount() const;
  // A follower waits for connections, and the listener waits outside, for
  // the followers to stop: the next connection is surely a follower's.
  bool OnlyFollowersWait() const;

  // Seat: a follower's right to wait here, one of kMaxFollowers; given back
  // when destroyed.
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
  using Set = EpollSet<Listening>;

  AcceptPoint(std::unique_ptr<Set> set, const std::vector<SocketLease>& listening);
  void LeaveFollowers();
  // The listener's part of Next before its wait; false when the time ran
  // out or the point stopped while followers waited.
  bool StepAsideForFollowers(int timeoutMs);
  void FollowerWaits();
  void FollowerWaited();

  // Declared before the set, which goes first: an entry outlives its place
  // in the set.
  std::vector<Listening> listening_;  // never resized: the set points into it
  const std::unique_ptr<Set> set_;    // woken for good by Stop
  mutable Mutex mutex_;
  CondVar left_;  // an accept or a seat was given back
  CondVar noFollowerWaits_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  int accepting_ GUARDED_BY(mutex_) = 0;
  std::size_t followers_ GUARDED_BY(mutex_) = 0;
  std::size_t waiting_ GUARDED_BY(mutex_) = 0;  // followers in Next
  bool listenerAside_ GUARDED_BY(mutex_) = false;
};

}  // namespace kestro
