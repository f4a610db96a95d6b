#pragma once
// RelayLoopThread: one relay loop, a thread that serves the sessions handed
// to it from one wait on all their sockets, so a message costs a receive
// and a send and wakes no thread of its own. It is started by the first
// session counted in and ends, with its descriptors, once it has served
// none for kIdleTimeMs: an idle program holds no thread and no descriptor
// for relaying.
//
// A handed session lives on the frame of the thread that handed it, which
// waits meanwhile; the loop alone finishes it, and touches it no more once
// it has told that thread.
//
// Thread safe: any number of threads may hand sessions to one loop.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "net/conn/relay_session.h"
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

  enum class Outcome {
    kOver,  // the loop served the session to its end
    // No loop could be started (out of descriptors or threads), or the
    // system would not watch the session's sockets: the caller serves it.
    kServeHere,
  };
  // Hands a session to the loop, starting the loop if it is not running,
  // and waits until the loop is done with it.
  Outcome Serve(RelaySession& session) EXCLUDES(mutex_);

 private:
  struct Watch;
  // One watched socket: the entry its events carry.
  struct Entry {
    Watch* watch = nullptr;
    RelaySide side = RelaySide::kLocal;
  };
  using Set = EpollSet<Entry>;

  // The loop's set, counting a session in; null when no loop can run.
  Set* Enter() EXCLUDES(mutex_);
  bool Start() REQUIRES(mutex_);
  void Run(Set* set);
  // Ends the loop, closing its set, when no session is counted in; the
  // thread must then touch this object no more.
  bool EndIfIdle() EXCLUDES(mutex_);
  // Serves what one event reported; true once the session is over.
  bool Served(Watch& watch, const Set::Event& event, Set& set);
  void TakeHandedBack(std::vector<Watch*>& finished) EXCLUDES(mutex_);
  void UpdateInterest(Watch& watch, Set& set);
  void Finish(Watch& watch, Set& set);

  std::atomic<std::size_t> sessions_{0};  // counted in, not yet out
  Mutex mutex_;
  bool running_ GUARDED_BY(mutex_) = false;
  std::unique_ptr<Set> set_ GUARDED_BY(mutex_);
  std::vector<Watch*> handedBack_ GUARDED_BY(mutex_);
  // Touched by the running thread only; one thread runs at a time.
  std::vector<char> scratch_ = std::vector<char>(kScratchSize);
  ThreadCheck loopThread_;
};

}  // namespace kestro
