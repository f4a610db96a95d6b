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
// A connection that turns out to move bulk data keeps a loop busy by
// itself. When a loop finds a second such connection of its own, and a
// loop that has none is to be had (see SetSpread), it passes that
// connection on, so that bulk transfers spread over the cores while
// connections that exchange messages stay gathered.
//
// Thread safe: any number of threads may hand jobs to one loop.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "net/conn/loop_work.h"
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

  // Tells a loop with no bulk connection, other than `asking`; null when
  // there is none.
  using Spread = RelayLoopThread* (*)(const RelayLoopThread& asking);

  explicit RelayLoopThread(Spread spread = nullptr) : spread_(spread) {}
  RelayLoopThread(const RelayLoopThread&) = delete;
  RelayLoopThread& operator=(const RelayLoopThread&) = delete;

  // Hands `job` to the loop, starting the loop if it is not running. Null
  // when the loop took it; the job itself when no loop could be started
  // (out of descriptors or threads): the caller serves it then.
  std::unique_ptr<RelayJob> Serve(std::unique_ptr<RelayJob> job) EXCLUDES(mutex_);
  // The same for other work. It counts as a bulk job: bulk connections
  // are passed on to loops that serve none.
  std::unique_ptr<LoopWork> Serve(std::unique_ptr<LoopWork> work) EXCLUDES(mutex_);

  // Jobs handed to this loop and not yet given back.
  std::size_t Jobs() const { return jobs_.load(std::memory_order_relaxed); }
  // Those of them found to move bulk data.
  std::size_t BulkJobs() const { return bulk_.load(std::memory_order_relaxed); }

 private:
  struct Watch;
  // One watched socket: the entry its events carry; it names a relayed
  // connection's side, or other work.
  struct Entry {
    Watch* watch = nullptr;
    RelaySide side = RelaySide::kLocal;
    LoopWork* work = nullptr;
  };
  using Set = EpollSet<Entry>;

  // The loop's set, counting a job in; null when no loop can run.
  Set* Enter() EXCLUDES(mutex_);
  bool Start() REQUIRES(mutex_);
  void Run(Set* set);
  // Ends the loop, closing its set, when no job is counted in; the thread
  // must then touch this object no more.
  bool EndIfIdle() EXCLUDES(mutex_);
  enum class Turn { kGoesOn, kOver, kMoves };
  // Serves what one event reported.
  Turn Served(Watch& watch, const Set::Event& event, Set& set);
  // Takes a bulk job out of this loop and hands it to `target`; served
  // here again when the target cannot take it.
  void Move(Watch* watch, Set& set);
  void TakeRefused(std::vector<Watch*>& finished) EXCLUDES(mutex_);
  void UpdateInterest(Watch& watch, Set& set);
  void Finish(Watch* watch, Set& set);
  void FinishWork(Entry* entry, Set& set);

  const Spread spread_;
  std::atomic<std::size_t> jobs_{0};  // counted in, not yet given back
  std::atomic<std::size_t> bulk_{0};  // of them, found to move bulk data
  Mutex mutex_;
  bool running_ GUARDED_BY(mutex_) = false;
  std::unique_ptr<Set> set_ GUARDED_BY(mutex_);
  std::vector<Watch*> refused_ GUARDED_BY(mutex_);
  // Touched by the running thread only; one thread runs at a time.
  std::vector<char> scratch_ = std::vector<char>(kScratchSize);
  ThreadCheck loopThread_;
};

}  // namespace kestro
