#pragma once
// ParkingThreadMgr: a thread manager that reuses its threads. A thread given
// back from within itself (a peer thread at the end of its connection) does
// not end: it drops its connection, its Attachment and its server's peer
// list, and parks (platform/thread_park.h); the next AcquireThread hands it
// out again instead of creating a thread. At most MaxParked threads wait at
// a time, each for at most IdleTime; the manager's destruction ends them.
// Before it parks, a peer thread may first wait up to IdleTime at its own
// server for the next connection (a follower, see accept_point.h).
//
// Every server that shares one manager must use the same thread kind: a
// parked thread is handed out as the kind it was made.

#include <chrono>
#include <cstddef>
#include <memory>

#include "net/server/thread_mgr_default.h"
#include "platform/thread_park.h"

namespace kestro {

class ParkingThreadMgr : public TIdThreadMgrDefault {
 public:
  // A thread serves a connection only while it connects and exchanges its
  // first messages; a relay loop takes it from there. So a few spare
  // threads carry the connections that arrive while every follower is busy.
  static constexpr std::size_t kMaxParked = 16;
  // Long enough to carry a steady stream of connections, short enough that
  // an idle program soon holds no thread it does not need.
  static constexpr std::chrono::milliseconds kIdleTime{2000};

  explicit ParkingThreadMgr(Component* owner, std::size_t maxParked = kMaxParked,
                            std::chrono::milliseconds idleTime = kIdleTime);
  ~ParkingThreadMgr() override;

  // A parked thread if there is one, else a new one; halted and listed.
  TIdThread* AcquireThread() override;
  // From the thread itself: it parks when its body returns. From another
  // thread: stopped, waited for and destroyed, as by the default manager.
  void GiveBackThread(TIdThread* thread) override;

  // A thread given back from within itself waits at its server first, as
  // long as it would wait in the park.
  std::chrono::milliseconds FollowOnTime() const override { return IdleTime(); }
  void ListAgain(TIdThread* thread) override { List(thread); }

  std::size_t ParkedCount() const { return park_->Count(); }
  // How long a thread waits for new work before it ends.
  std::chrono::milliseconds IdleTime() const { return park_->IdleTime(); }

 private:
  std::shared_ptr<ThreadPark> park_;
};

}  // namespace kestro
