#include "net/server/listener_thread.h"

#include <chrono>
#include <thread>

#include "net/server/accept_connection.h"
#include "net/server/accept_point.h"
#include "net/server/peer_thread.h"
#include "net/server/tcp_server.h"
#include "net/server/thread_mgr.h"
#include "net/stack/exceptions.h"
#include "net/stack/global_stack.h"

namespace kestro {

TIdListenerThread::TIdListenerThread(TIdTCPServer& server, std::shared_ptr<AcceptPoint> point,
                                     bool createHalted)
    : TIdThread(createHalted), server_(server), point_(std::move(point)) {}

void TIdListenerThread::WorkStep() {
  // While the gate is full the listening sockets are not waited on at all:
  // they would report the waiting clients again and again. The gate wakes
  // this thread when a place comes free, or the server when it stops it.
  if (ConnectionGate* gate = server_.Gate.get()) {
    const auto stop = [this] { return EndRequested(); };
    if (!gate->WaitForPlace(std::chrono::milliseconds(AcceptPollTime), stop)) return;
  }
  if (point_) {
    // Followers of this server wait at the same point and are woken first;
    // the listener takes what comes while none waits.
    int listening = kInvalidSocket;
    if (point_->Next(AcceptPollTime, listening) != AcceptPoint::Wait::kReady) return;
    // Watched again whatever happens, a failure that ends the listener
    // included: the followers go on serving the port.
    struct RearmAtEnd {
      AcceptPoint& point;
      int listening;
      ~RearmAtEnd() { point.Rearm(listening); }
    } rearm{*point_, listening};
    for (int i = 0; i < kAcceptBurst && !EndRequested(); ++i) {
      if (!AcceptOne(listening)) break;
    }
    return;
  }
  handles_.Clear();
  TIdSocketHandles& bindings = server_.Bindings();
  for (int i = 0; i < bindings.Count(); ++i) handles_.Add(bindings.BindingAt(i));

  const int ready = GlobalStack()->SockSelect(&handles_, nullptr, nullptr, AcceptPollTime);
  if (ready <= 0 || EndRequested()) return;
  for (const auto& entry : handles_.Entries()) {
    // Connections that arrive together are taken together: one wait, then
    // accepts until the queue is empty, a bounded number at a time so the
    // other bindings and a stop request are not kept waiting.
    for (int i = 0; i < kAcceptBurst && !EndRequested(); ++i) {
      if (!AcceptOne(entry.socket)) break;
    }
  }
}

bool TIdListenerThread::AcceptOne(TIdSocket listening) {
  TIdTCPServerConnection* connection = nullptr;
  switch (AcceptConnection(server_, listening, connection)) {
    case AcceptStatus::kAccepted:
      break;
    case AcceptStatus::kRefused:
      return true;
    case AcceptStatus::kFailed:
      PauseAfterFailure();
      return false;
    case AcceptStatus::kNoPlace:
    case AcceptStatus::kEmpty:
      return false;
  }

  TIdThreadMgr* manager = server_.ThreadMgr();
  if (manager == nullptr) {
    // The manager given from outside was destroyed while the server was
    // active. Nothing can serve this port any more: the step fails, which
    // ends the listener and closes the listening sockets.
    delete connection;
    throw EIdThreadMgrError("The server has no thread manager.");
  }
  TIdPeerThread* peer = nullptr;
  try {
    TIdThread* thread = manager->AcquireThread();
    peer = dynamic_cast<TIdPeerThread*>(thread);
    if (peer == nullptr) {
      manager->GiveBackThread(thread);
      throw EIdThreadMgrError("The thread manager made no peer thread.");
    }
  } catch (const std::exception&) {
    // No thread for this connection (the system is out of threads or
    // memory for a moment): close it and keep serving the port.
    delete connection;
    PauseAfterFailure();
    return false;
  }
  peer->SetPeerConnection(connection);
  peer->SetPeerThreads(server_.PeerThreads());
  {
    std::lock_guard lock(server_.PeerThreads()->Lock());
    server_.PeerThreads()->Threads().push_back(peer);
  }
  peer->Launch();
  return true;
}

void TIdListenerThread::PauseAfterFailure() {
  using namespace std::chrono_literals;
  for (int i = 0; i < 10 && !EndRequested(); ++i) std::this_thread::sleep_for(10ms);
}

void TIdListenerThread::WindUpStep() {
  TIdSocketHandles& bindings = server_.Bindings();
  for (int i = bindings.Count() - 1; i >= 0; --i) bindings.BindingAt(i).Close(true);
  // A listener that failed takes the followers with it: the port is no
  // longer served, and they let go of its sockets.
  if (point_) point_->Stop();
}

}  // namespace kestro
