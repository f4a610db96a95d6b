/*
 * Keeps idle threads in a list under one mutex, where removing a pointer, by Take, Close or Leave,
 * decides who may resume or delete that thread; a false Leave means another caller was first.
 */
#include "platform/thread_park.h"

#include <algorithm>

#include "platform/thread.h"

namespace kestro {

TThread* ThreadPark::Take() {
  MutexLock lock(mutex_);
  if (parked_.empty()) return nullptr;
  TThread* thread = parked_.back();  // the warmest stack
  parked_.pop_back();
  return thread;
}

void ThreadPark::Close() {
  std::vector<TThread*> threads;
  {
    MutexLock lock(mutex_);
    closed_ = true;
    threads.swap(parked_);
  }
  // Done without the lock: a thread whose idle time runs out now needs mutex_ in Leave, and delete
  // waits for that thread, so holding it would deadlock.
  for (TThread* thread : threads) {
    thread->RequestEnd();  // opens the gate: the thread ends without running
    delete thread;         // waits for it
  }
}

std::size_t ThreadPark::Count() const {
  MutexLock lock(mutex_);
  return parked_.size();
}

bool ThreadPark::Park(TThread* thread) {
  MutexLock lock(mutex_);
  if (closed_ || parked_.size() >= capacity_) return false;
  parked_.push_back(thread);
  return true;
}

bool ThreadPark::Leave(TThread* thread) {
  MutexLock lock(mutex_);
  auto it = std::find(parked_.begin(), parked_.end(), thread);
  if (it == parked_.end()) return false;
  parked_.erase(it);
  return true;
}

}  // namespace kestro
