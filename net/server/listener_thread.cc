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

namespace {

// A halted peer thread of `manager`, listed there; raises when there is
// none to have.
TIdPeerThread& AcquirePeer(TIdThreadMgr& manager) {
  TIdThread* thread = manager.AcquireThread();
  auto* peer = dynamic_cast<TIdPeerThread*>(thread);
  if (peer == nullptr) {
    manager.GiveBackThread(thread);
    throw EIdThreadMgrError("The thread manager made no peer thread.");
  }
  return *peer;
}

}  // namespace

TIdListenerThread::TIdListenerThread(TIdTCPServer& server, std::shared_ptr<AcceptPoint> point)
    : TIdThread(true), server_(server), point_(std::move(point)) {}

void TIdListenerThread::WorkStep() {
  // While the gate is full the listening sockets are not waited on at all:
  // they would report the waiting clients again and again. The gate wakes
  // this thread when a place comes free, or the server when it stops it.
  if (ConnectionGate* gate = server_.Gate.get()) {
    const auto stop = [this] { return EndRequested(); };
    if (!gate->WaitForPlace(std::chrono::milliseconds(AcceptPollTime), stop)) return;
  }
  if (point_) {
    // Followers of this server wait at the same point; the listener takes
    // what comes while none waits.
    AcceptPoint::Listening* ready = nullptr;
    if (point_->Next(AcceptPoint::Waiter::kListener, AcceptPollTime, ready) !=
        AcceptPoint::Wait::kReady) {
      return;
    }
    // Rearmed on every path, a failure that ends the listener included: the
    // followers go on serving the port.
    const AcceptPoint::Turn turn(*point_, *ready);
    AcceptBurst(turn.Fd());
    return;
  }
  handles_.Clear();
  TIdSocketHandles& bindings = server_.Bindings();
  for (int i = 0; i < bindings.Count(); ++i) handles_.Add(bindings.BindingAt(i));

  const int ready = GlobalStack()->SockSelect(&handles_, nullptr, nullptr, AcceptPollTime);
  if (ready <= 0 || EndRequested()) return;
  for (const auto& entry : handles_.Entries()) AcceptBurst(entry.socket);
}

// Connections that arrive together are taken together: one wait, then
// accepts until the queue is empty, a bounded number at a time so the other
// bindings and a stop request are not kept waiting.
void TIdListenerThread::AcceptBurst(TIdSocket listening) {
  for (int i = 0; i < kAcceptBurst && !EndRequested(); ++i) {
    if (!AcceptOne(listening)) return;
  }
}

bool TIdListenerThread::AcceptOne(TIdSocket listening) {
  Accepted accepted = AcceptConnection(server_, listening);
  switch (accepted.status) {
    case AcceptStatus::kAccepted:
      server_.CountAccept(TIdTCPServer::AcceptedBy::kListener);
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
    // ends the listener and closes the listening sockets (and the
    // connection).
    throw EIdThreadMgrError("The server has no thread manager.");
  }
  TIdPeerThread* peer = nullptr;
  const TIdSocketHandle& binding = accepted.connection->Binding();
  std::string clientIP = binding.RemoteIP();
  const int clientPort = binding.RemotePort();
  try {
    peer = &AcquirePeer(*manager);
    peer->ListWith(server_.PeerThreads(), std::move(accepted.connection));
  } catch (const std::exception&) {
    // No thread for this connection, or no memory to list it (the system
    // is short for a moment): the connection is closed, the server is
    // told, and the port goes on being served.
    if (peer != nullptr) manager->GiveBackThread(peer);
    accepted.connection.reset();
    if (server_.OnDropped) server_.OnDropped(clientIP, clientPort);
    PauseAfterFailure();
    return false;
  }
  peer->Launch();
  return true;
}

void TIdListenerThread::PauseAfterFailure() {
  using namespace std::chrono_literals;
  for (int i = 0; i < 10 && !EndRequested(); ++i) std::this_thread::sleep_for(10ms);
}

void TIdListenerThread::WindUpStep() {
  server_.ListenerEnded();
  TIdSocketHandles& bindings = server_.Bindings();
  for (int i = bindings.Count() - 1; i >= 0; --i) bindings.BindingAt(i).Close(/*clearLocal=*/true);
  // A listener that failed takes the followers with it: the port is no
  // longer served, and they let go of its sockets.
  if (point_) point_->Stop();
}

}  // namespace kestro
