#pragma once
// WorkPool: a few threads, made when work comes and ended after an idle
// second, that run work which may block, so that the threads which must
// never block (the relay loops) can pass it on. A relayed connection's end
// runs here: its disconnect handlers may take their time, and closing a
// socket may wait for its last bytes.
//
// Work is run in the order it was posted, by at most kMaxThreads threads at
// once; more waits in the queue. When no thread can be had at all (the
// system is out of threads), Post runs the work on the calling thread:
// work left in a queue with nobody to run it would never end.
//
// Thread safe. The program's pool (Shared) is never destroyed: work may
// still be posted while the program ends.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kestro {

class PoolWork {
 public:
  PoolWork() = default;
  virtual ~PoolWork() = default;
  PoolWork(const PoolWork&) = delete;
  PoolWork& operator=(const PoolWork&) = delete;

  // Runs once, on a thread of the pool; the work is destroyed right after.
  virtual void Run() = 0;
};

class WorkPool {
 public:
  static constexpr std::size_t kMaxThreads = 16;
  static constexpr std::chrono::milliseconds kIdleTime{1000};

  WorkPool() = default;
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  // Only a pool whose threads have all ended may go (tests wait for
  // ThreadCount() == 0); the program's own pool never goes.
  ~WorkPool() = default;

  static WorkPool& Shared();

  void Post(std::unique_ptr<PoolWork> work) EXCLUDES(mutex_);

  std::size_t ThreadCount() const EXCLUDES(mutex_);

 private:
  void Serve() EXCLUDES(mutex_);

  mutable Mutex mutex_;
  CondVar posted_;
  std::deque<std::unique_ptr<PoolWork>> queue_ GUARDED_BY(mutex_);
  std::size_t threads_ GUARDED_BY(mutex_) = 0;
  std::size_t idle_ GUARDED_BY(mutex_) = 0;  // threads waiting for work
};

}  // namespace kestro
