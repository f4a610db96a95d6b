#include "net/server/listener_thread.h"

#include <chrono>
#include <thread>

#include "net/server/peer_thread.h"
#include "net/server/tcp_server.h"
#include "net/server/thread_mgr.h"
#include "net/stack/error_numbers.h"
#include "net/stack/exceptions.h"
#include "net/stack/global_stack.h"

namespace kestro {

namespace {

// Accept failures that mean the listening socket itself is gone or unusable.
// Every other failure concerns the one connection being accepted (it was
// reset before we took it, the system ran short for a moment, ...), and the
// listener drops that connection and goes on serving the port.
bool ListeningSocketIsGone(int errorNumber) {
  switch (errorNumber) {
    case kErrBadFile:
    case kErrNotSocket:
    case kErrInvalid:
    case kErrFault:
    case kErrOpNotSupported:
      return true;
    default:
      return false;
  }
}

}  // namespace

TIdListenerThread::TIdListenerThread(TIdTCPServer& server, bool createHalted)
    : TIdThread(createHalted), server_(server) {}

void TIdListenerThread::WorkStep() {
  // While the gate is full the listening sockets are not waited on at all:
  // they would report the waiting clients again and again. The gate wakes
  // this thread when a place comes free, or the server when it stops it.
  if (ConnectionGate* gate = server_.Gate.get()) {
    const auto stop = [this] { return EndRequested(); };
    if (!gate->WaitForPlace(std::chrono::milliseconds(AcceptPollTime), stop)) return;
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
  // The connection object is made only for a connection that was accepted:
  // the last accept of every burst finds the queue empty.
  TIdStack& stack = *GlobalStack();
  // The place is taken before the accept, so a client beyond the limit is
  // left in the queue rather than accepted and closed.
  std::unique_ptr<ConnectionGate::Place> place;
  if (server_.Gate) {
    place = server_.Gate->TryTake();
    if (!place) return false;
  }
  std::string remoteIP;
  int remotePort = 0;
  const TIdSocket accepted = stack.SockAccept(listening, remoteIP, remotePort);
  if (accepted == kSocketError) {
    const int error = stack.LastErrorNumber();
    if (error == kErrWouldBlock) return false;                  // the queue is empty
    if (ListeningSocketIsGone(error)) stack.RaiseError(error);  // ends this listener
    // Any other failure may leave the connection queued (descriptors ran
    // out, a security module refused it): the next wait reports it again at
    // once, so trying again without a pause would spin.
    PauseAfterFailure();
    return false;
  }
  TIdTCPServerConnection* connection = nullptr;
  try {
    connection = new TIdTCPServerConnection(&server_);
  } catch (...) {
    stack.SockClose(accepted);
    throw;
  }
  connection->Binding().TakeAccepted(accepted, std::move(remoteIP), remotePort);
  if (place) {
    place->Keep();
    connection->GatePlace = std::move(place);
  }

  if (TIdServerIntercept* intercept = server_.Intercept()) {
    try {
      connection->SetIntercept(intercept->Accept(connection->Binding()));
      connection->SetInterceptEnabled(true);
    } catch (...) {
      // An intercept that refuses the connection drops it, quietly.
      delete connection;
      return true;
    }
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
}

}  // namespace kestro
