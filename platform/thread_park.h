#pragma once
// ThreadPark: where threads whose body has returned wait to run it again.
//
// Creating and ending an OS thread costs about ten system calls and a fresh
// stack; a program that serves every connection on a thread of its own pays
// that per connection. A thread that is told to park when done (see
// TThread::ParkWhenDone) does not end after its body: it resets itself,
// closes its start gate and waits here until Take hands it out again (its
// owner then attaches new work and opens the gate), until it has waited
// IdleTime (it then ends and destroys itself), or until the park closes.
//
// The park is shared (std::shared_ptr) by its owner and every thread that
// parks in it, so a thread that finishes after the owner has gone finds a
// closed park and simply destroys itself.
//
// Thread safe.

#include <chrono>
#include <cstddef>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kestro {

class TThread;

class ThreadPark {
 public:
  ThreadPark(std::size_t capacity, std::chrono::milliseconds idleTime)
      : capacity_(capacity), idleTime_(idleTime) {}
  ThreadPark(const ThreadPark&) = delete;
  ThreadPark& operator=(const ThreadPark&) = delete;

  // The most recently parked thread, taken off the park, or null. It waits
  // at its closed gate with its end request cleared.
  TThread* Take() EXCLUDES(mutex_);
  // Ends every parked thread, waits for each and destroys it. Threads that
  // try to park afterwards destroy themselves instead.
  void Close() EXCLUDES(mutex_);

  std::size_t Count() const EXCLUDES(mutex_);
  std::chrono::milliseconds IdleTime() const { return idleTime_; }

 private:
  friend class TThread;
  // Called by `thread` itself once it is reset and behind its closed gate;
  // false when the park is closed or full (the thread then ends).
  bool Park(TThread* thread) EXCLUDES(mutex_);
  // Called by a parked thread that has waited IdleTime: true when it was
  // still parked and is now off the park; false when it was taken meanwhile
  // (its gate is about to open).
  bool Leave(TThread* thread) EXCLUDES(mutex_);

  const std::size_t capacity_;
  const std::chrono::milliseconds idleTime_;
  mutable Mutex mutex_;
  std::vector<TThread*> parked_ GUARDED_BY(mutex_);  // most recent last
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace kestro
