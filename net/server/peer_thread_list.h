#pragma once
// The list of a server's running peer threads, with its own lock, and what
// a peer thread still needs when it outlives its server.
//
// A peer thread can outlive the time its server waits for it: a connect to
// an unreachable host, or a name lookup, can block for minutes and cannot be
// interrupted. So the list is shared (std::shared_ptr) by the server and
// every peer thread, and it is the peer threads' only way to their server
// and thread manager:
//  - A peer thread reaches its server only through a ServerPin. While any pin
//    is held, the server's destruction waits for it; steps that are about to
//    block (a connect, the relay's waits) release their pin first and touch
//    only their own connection objects from then on.
//  - When the server is destroyed it detaches: it hands every listed peer's
//    connection over to that peer (so the server's destruction does not
//    destroy it), clears its own pointer here and waits for the pins.
//  - The thread manager's pointer here is cleared before the manager is
//    destroyed; a peer that finds it cleared destroys itself when done.
// The lock is held only for short list and pointer changes and for closing
// the peers' connections.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kestro {

class TIdPeerThread;
class TIdTCPServer;
class TIdThreadMgr;

class TIdPeerThreadList {
 public:
  TIdPeerThreadList(const TIdPeerThreadList&) = delete;
  TIdPeerThreadList& operator=(const TIdPeerThreadList&) = delete;
  explicit TIdPeerThreadList(TIdTCPServer* server) : server_(server) {}

  std::mutex& Lock() { return mutex_; }
  // --- the members below need Lock() held ---
  std::vector<TIdPeerThread*>& Threads() { return threads_; }
  // Takes `thread` off the list; the last one to leave wakes WaitUntilEmpty.
  void Remove(TIdPeerThread* thread);
  TIdTCPServer* Server() const { return server_; }
  TIdThreadMgr* ThreadMgr() const { return threadMgr_; }
  void SetThreadMgr(TIdThreadMgr* manager) { threadMgr_ = manager; }

  // Waits, with `lock` holding Lock(), until the list is empty or
  // `deadline` has passed; true when it is empty.
  bool WaitUntilEmpty(std::unique_lock<std::mutex>& lock,
                      std::chrono::steady_clock::time_point deadline);

  // Detaches the server: no pin is handed out from now on, and the call
  // returns once the pins still held are released. Takes Lock() itself.
  void DetachServer();

 private:
  friend class ServerPin;

  std::mutex mutex_;
  std::condition_variable unpinned_;
  std::condition_variable emptied_;
  std::vector<TIdPeerThread*> threads_;
  TIdTCPServer* server_;
  TIdThreadMgr* threadMgr_ = nullptr;
  int pins_ = 0;
};

// Keeps a peer thread's server alive for a short access. Server() is null
// when the server is gone (or going).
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
