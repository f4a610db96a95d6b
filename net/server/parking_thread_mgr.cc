/*
 * Reuses worker threads: one that gives itself back goes to a shared park, and the next acquire
 * looks there before creating a new one.
 */
#include "net/server/parking_thread_mgr.h"

namespace kestro {

ParkingThreadMgr::ParkingThreadMgr(Component* owner, std::size_t maxParked,
                                   std::chrono::milliseconds idleTime)
    : TIdThreadMgrDefault(owner), park_(std::make_shared<ThreadPark>(maxParked, idleTime)) {}

ParkingThreadMgr::~ParkingThreadMgr() {
  park_->Close();
}

TIdThread* ParkingThreadMgr::AcquireThread() {
  // Parked threads are only ever TIdThreads: they were made by MakeThread.
  if (auto* thread = static_cast<TIdThread*>(park_->Take())) {
    List(thread);
    return thread;
  }
  return TIdThreadMgrDefault::AcquireThread();
}

void ParkingThreadMgr::GiveBackThread(TIdThread* thread) {
  if (!thread->IsCallingThread()) {
    TIdThreadMgrDefault::GiveBackThread(thread);
    return;
  }
  // Only a request, since the body still runs: a peer thread's FollowOn withdraws it with
  // ParkWhenDone(nullptr) when it takes another connection.
  thread->ParkWhenDone(park_);
  ForgetThread(thread);
}

}  // namespace kestro
