#pragma once
// Mutex, MutexLock and CondVar: std::mutex and its companions with the
// annotations clang's thread-safety analysis needs (the standard library's
// own carry none here). Members a mutex guards are declared GUARDED_BY it.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace kestro {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  // Tells the analysis that the caller holds this mutex where it cannot
  // see it (a callback the lock holder calls).
  void AssertHeld() const KESTRO_THREAD_ANNOTATION(assert_capability(this)) {}

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex for its own lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition variable over a Mutex that the caller holds. The predicates
// run with it held; a lambda says so with REQUIRES(mutex) after its
// parameter list, or the analysis takes its reads for unguarded ones.
class CondVar {
 public:
  template <typename Predicate>
  void Wait(Mutex& mutex, Predicate ready) REQUIRES(mutex) {
    Adopted lock(mutex);
    cv_.wait(lock.held, ready);
  }
  // False when `limit` passed with `ready` still false.
  template <typename Predicate>
  bool WaitFor(Mutex& mutex, std::chrono::milliseconds limit, Predicate ready) REQUIRES(mutex) {
    Adopted lock(mutex);
    return cv_.wait_for(lock.held, limit, ready);
  }
  template <typename Predicate>
  bool WaitUntil(Mutex& mutex, std::chrono::steady_clock::time_point deadline, Predicate ready)
      REQUIRES(mutex) {
    Adopted lock(mutex);
    return cv_.wait_until(lock.held, deadline, ready);
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  // The caller's hold on the mutex, lent to the wait and given back after:
  // the plain condition variable, which needs no lock of its own.
  struct Adopted {
    explicit Adopted(Mutex& mutex) : held(mutex.mutex_, std::adopt_lock) {}
    ~Adopted() { held.release(); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    std::unique_lock<std::mutex> held;
  };

  std::condition_variable cv_;
};

}  // namespace kestro
