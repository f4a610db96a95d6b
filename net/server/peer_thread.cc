#include "net/server/peer_thread.h"

#include <exception>

#include "net/conn/relay_pipe.h"
#include "net/server/tcp_server.h"
#include "net/server/thread_mgr.h"
#include "net/stack/error_numbers.h"
#include "net/stack/exceptions.h"

namespace kestro {

namespace {

// Runs one server step with the server pinned; false when there is no
// server any more.
template <typename Step>
bool WithServer(TIdPeerThreadList& list, ServerPin*& current, Step step) {
  ServerPin pin(list);
  if (pin.Server() == nullptr) return false;
  current = &pin;
  struct Clear {
    ServerPin*& current;
    ~Clear() { current = nullptr; }
  } clear{current};
  step(*pin.Server());
  return true;
}

}  // namespace

TIdPeerThread::TIdPeerThread(bool createHalted) : TIdThread(createHalted) {}

// A connection still attached here was never handed to WindUpStep (the
// thread was destroyed without running); it belongs to the server then.
TIdPeerThread::~TIdPeerThread() {
  // Threads end when connections have stopped coming for a while: the relay
  // pipes kept for them can go too.
  RelayPipe::ReleaseIdle();
}

void TIdPeerThread::SetCompanion(TIdTCPConnection* companion) {
  std::lock_guard lock(list_->Lock());
  companion_ = companion;
}

void TIdPeerThread::CloseConnections() {
  if (peerConnection_ != nullptr) peerConnection_->CloseAndNotify();
  if (companion_ != nullptr) companion_->CloseAndNotify();
}

void TIdPeerThread::ReleaseServer() {
  if (currentPin_ != nullptr) currentPin_->Release();
}

// WindUpStep has already let go of the connection, the companion and the
// pin; what is left is the server's peer list.
void TIdPeerThread::ResetForReuse() {
  TIdThread::ResetForReuse();  // the Attachment first: it may close a socket
  list_.reset();
}

void TIdPeerThread::SetUpStep() {
  // Without a server there is nothing to serve: stop before the first step.
  if (!WithServer(*list_, currentPin_, [this](TIdTCPServer& s) { s.ConnectStep(*this); })) Halt();
}

void TIdPeerThread::WorkStep() {
  try {
    const bool served = WithServer(*list_, currentPin_, [this](TIdTCPServer& s) {
      if (!s.ExecuteStep(*this)) throw EIdNoExecuteSpecified();
    });
    if (!served) peerConnection_->CloseConnection();
  } catch (const EIdSocketError& e) {
    // An aborted or reset connection ends here, and so does one whose peer
    // stopped answering (keepalive or retransmissions timed out); other
    // socket errors are left to the connected test below.
    if (e.ErrorNumber() == kErrConnAborted || e.ErrorNumber() == kErrConnReset ||
        e.ErrorNumber() == kErrTimedOut) {
      peerConnection_->CloseConnection();
    }
  } catch (const EIdClosedSocket&) {
    // Dropped: the connected test below decides.
  }
  if (!peerConnection_->IsConnected()) Halt();
}

void TIdPeerThread::WindUpStep() {
  // A failing disconnect step must not keep the thread from leaving: the
  // clean-up runs, then the failure goes on to end the thread.
  std::exception_ptr failure;
  try {
    WithServer(*list_, currentPin_, [this](TIdTCPServer& s) { s.DisconnectStep(*this); });
  } catch (...) {
    failure = std::current_exception();
  }

  TIdTCPServerConnection* connection = nullptr;
  {
    std::lock_guard lock(list_->Lock());
    companion_ = nullptr;
    if (TIdThreadMgr* manager = list_->ThreadMgr()) {
      manager->GiveBackThread(this);  // from this thread: it destroys itself when done
    } else {
      SetDestroyWhenDone(true);  // the manager is gone; nobody else will
    }
    list_->Remove(this);
    connection = peerConnection_;
    peerConnection_ = nullptr;
    if (connection != nullptr && list_->Server() != nullptr) {
      list_->Server()->RemoveComponent(connection);
    }
  }
  delete connection;  // closes the accepted socket if still open
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kestro
