#pragma once
// The list of a server's running peer threads, with its own lock, and what
// a peer thread still needs when it outlives its server.
//
// A peer thread can outlive the time its server waits for it: a connect to
// an unreachable host, or a name lookup, can block for minutes and cannot be
// interrupted. So the list is shared (std::shared_ptr) by the server and
// every peer thread, and it is the peer threads' only way to their server
// and thread manager:
//  - A peer thread reaches its server only through a ServerPin (below).
//    While any pin is held, the server's destruction waits for it; steps
//    that are about to block (a connect, the relay's waits) release their
//    pin first and touch only their own connection objects from then on.
//  - When the server is destroyed it detaches: it hands every listed peer's
//    connection over to that peer (so the server's destruction does not
//    destroy it), clears its own pointer here and waits for the pins.
//  - The thread manager's pointer here is cleared before the manager is
//    destroyed; a peer that finds it cleared destroys itself when done.
// The lock is held only for short list and pointer changes and for closing
// the peers' connections.

#include <chrono>
#include <vector>

#include "platform/mutex.h"

namespace kestro {

class TIdPeerThread;
class TIdTCPServer;
class TIdThreadMgr;

class TIdPeerThreadList {
 public:
  TIdPeerThreadList(const TIdPeerThreadList&) = delete;
  TIdPeerThreadList& operator=(const TIdPeerThreadList&) = delete;
  explicit TIdPeerThreadList(TIdTCPServer* server) : server_(server) {}

  Mutex& Lock() RETURN_CAPABILITY(mutex_) { return mutex_; }
  std::vector<TIdPeerThread*>& Threads() REQUIRES(mutex_) { return threads_; }
  // Takes `thread` off the list; the last one to leave wakes WaitUntilEmpty.
  void Remove(TIdPeerThread* thread) REQUIRES(mutex_);
  TIdTCPServer* Server() const REQUIRES(mutex_) { return server_; }
  TIdThreadMgr* ThreadMgr() const REQUIRES(mutex_) { return threadMgr_; }
  void SetThreadMgr(TIdThreadMgr* manager) REQUIRES(mutex_) { threadMgr_ = manager; }

  // Waits until the list is empty or `deadline` has passed; true when it
  // is empty.
  bool WaitUntilEmpty(std::chrono::steady_clock::time_point deadline) REQUIRES(mutex_);

  // Detaches the server: no pin is handed out from now on, and the call
  // returns once the pins still held are released.
  void DetachServer() EXCLUDES(mutex_);

 private:
  friend class ServerPin;

  Mutex mutex_;
  CondVar unpinned_;
  CondVar emptied_;
  std::vector<TIdPeerThread*> threads_ GUARDED_BY(mutex_);
  TIdTCPServer* server_ GUARDED_BY(mutex_);
  TIdThreadMgr* threadMgr_ GUARDED_BY(mutex_) = nullptr;
  int pins_ GUARDED_BY(mutex_) = 0;
};

// ServerPin: a peer thread's hold on its server for one short access; the
// server's destruction waits until it is released. Server() is null when
// the server is gone (or going).
class ServerPin {
 public:
  explicit ServerPin(TIdPeerThreadList& list);
  ~ServerPin() { Release(); }
  ServerPin(const ServerPin&) = delete;
  ServerPin& operator=(const ServerPin&) = delete;

  TIdTCPServer* Server() const { return server_; }
  // Gives the pin up early; Server() is null afterwards.
  void Release();

 private:
  TIdPeerThreadList& list_;
  TIdTCPServer* server_ = nullptr;
};

}  // namespace kestro
