#pragma once
// RelayLoopThread: one relay loop, a thread that serves the jobs handed to
// it from one wait on all their sockets, so a message costs a receive and a
// send and wakes no thread of its own. It is started by the first job
// handed to it and ends, with its descriptors, once it has served none for
// kIdleTimeMs: an idle program holds no thread and no descriptor for
// relaying.
//
// A handed job is the loop's until it gives it back (RelayJob::GiveBack);
// the thread that handed it goes on with other work at once.
//
// Thread safe: any number of threads may hand jobs to one loop.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "net/conn/relay_job.h"
#include "net/stack/epoll_set.h"
#include "platform/mutex.h"
#include "platform/thread_check.h"

namespace kestro {

class RelayLoopThread {
 public:
  // Bytes of the scratch area that every copying read lands in.
  static constexpr std::size_t kScratchSize = 32 * 1024;
  static constexpr int kIdleTimeMs = 1000;

  RelayLoopThread() = default;
  RelayLoopThread(const RelayLoopThread&) = delete;
  RelayLoopThread& operator=(const RelayLoopThread&) = delete;

  // Hands `job` to the loop, starting the loop if it is not running. Null
  // when the loop took it; the job itself when no loop could be started
  // (out of descriptors or threads): the caller serves it then.
  std::unique_ptr<RelayJob> Serve(std::unique_ptr<RelayJob> job) EXCLUDES(mutex_);

  // Jobs handed to this loop and not yet given back.
  std::size_t Jobs() const { return jobs_.load(std::memory_order_relaxed); }

 private:
  struct Watch;
  // One watched socket: the entry its events carry.
  struct Entry {
    Watch* watch = nullptr;
    RelaySide side = RelaySide::kLocal;
  };
  using Set = EpollSet<Entry>;

  // The loop's set, counting a job in; null when no loop can run.
  Set* Enter() EXCLUDES(mutex_);
  bool Start() REQUIRES(mutex_);
  void Run(Set* set);
  // Ends the loop, closing its set, when no job is counted in; the thread
  // must then touch this object no more.
  bool EndIfIdle() EXCLUDES(mutex_);
  // Serves what one event reported; true once the job is over.
  bool Served(Watch& watch, const Set::Event& event, Set& set);
  void TakeRefused(std::vector<Watch*>& finished) EXCLUDES(mutex_);
  void UpdateInterest(Watch& watch, Set& set);
  void Finish(Watch* watch, Set& set);

  std::atomic<std::size_t> jobs_{0};  // counted in, not yet given back
  Mutex mutex_;
  bool running_ GUARDED_BY(mutex_) = false;
  std::unique_ptr<Set> set_ GUARDED_BY(mutex_);
  std::vector<Watch*> refused_ GUARDED_BY(mutex_);
  // Touched by the running thread only; one thread runs at a time.
  std::vector<char> scratch_ = std::vector<char>(kScratchSize);
  ThreadCheck loopThread_;
};

}  // namespace kestro
