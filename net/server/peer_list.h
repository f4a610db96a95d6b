#pragma once
// PeerList: the list of a server's open connections, with its own lock, and
// what a connection still needs when it outlives its server.
//
// A connection can outlive the time its server waits for it: a connect to
// an unreachable host, or a name lookup, can block for minutes and cannot
// be interrupted. So the list is shared (std::shared_ptr) by the server and
// every connection, and it is the connections' only way to their server
// and its thread manager:
//  - A connection's step reaches its server only through a ServerPin
//    (below). While any pin is held, the server's destruction waits for it;
//    steps that are about to block (a connect, a relay) release their pin
//    first and touch only their own connection's objects from then on.
//  - When the server is destroyed it detaches: it gives up its ownership of
//    every listed connection object (so the server's destruction does not
//    destroy it), clears its own pointer here and waits for the pins.
//  - The thread manager's pointer here is cleared before the manager is
//    destroyed; a peer thread that finds it cleared destroys itself when
//    done.
// The list names its connections without owning them (each has one owner,
// see served_connection.h); a connection leaves it before it goes. The
// lock is held only for short list and pointer changes and for closing the
// connections.

#include <chrono>
#include <vector>

#include "platform/mutex.h"

namespace kestro {

class ServedConnection;
class TIdTCPServer;
class TIdThreadMgr;

class PeerList {
 public:
  PeerList(const PeerList&) = delete;
  PeerList& operator=(const PeerList&) = delete;
  explicit PeerList(TIdTCPServer* server) : server_(server) {}

  Mutex& Lock() RETURN_CAPABILITY(mutex_) { return mutex_; }
  const std::vector<ServedConnection*>& Connections() const REQUIRES(mutex_) {
    return connections_;
  }
  void Add(ServedConnection* connection) REQUIRES(mutex_) { connections_.push_back(connection); }
  // Takes `connection` off the list; the last one to leave wakes
  // WaitUntilEmpty.
  void Remove(const ServedConnection* connection) REQUIRES(mutex_);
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
  std::vector<ServedConnection*> connections_ GUARDED_BY(mutex_);
  TIdTCPServer* server_ GUARDED_BY(mutex_);
  TIdThreadMgr* threadMgr_ GUARDED_BY(mutex_) = nullptr;
  int pins_ GUARDED_BY(mutex_) = 0;
};

// ServerPin: a step's hold on its server for one short access; the server's
// destruction waits until it is released. Server() is null when the server
// is gone (or going).
class ServerPin {
 public:
  explicit ServerPin(PeerList& list);
  ~ServerPin() { Release(); }
  ServerPin(const ServerPin&) = delete;
  ServerPin& operator=(const ServerPin&) = delete;

  TIdTCPServer* Server() const { return server_; }
  // Gives the pin up early; Server() is null afterwards.
  void Release();

 private:
  PeerList& list_;
  TIdTCPServer* server_ = nullptr;
};

}  // namespace kestro
