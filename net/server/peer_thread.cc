#include "net/server/peer_thread.h"

#include <exception>

#include "net/server/accept_connection.h"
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
TIdPeerThread::~TIdPeerThread() = default;

void TIdPeerThread::ListWith(std::shared_ptr<TIdPeerThreadList> list,
                             std::unique_ptr<TIdTCPServerConnection> connection) {
  list_ = std::move(list);
  MutexLock lock(list_->Lock());
  list_->Threads().push_back(this);
  peerConnection_ = connection.release();  // its server's until WindUpStep
}

void TIdPeerThread::SetCompanion(TIdTCPConnection* companion) {
  MutexLock lock(list_->Lock());
  companion_ = companion;
}

void TIdPeerThread::CloseConnections() {
  list_->Lock().AssertHeld();  // by the caller, through its server's pointer to the list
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
  followerSeat_.reset();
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

  std::unique_ptr<TIdTCPServerConnection> connection;
  {
    MutexLock lock(list_->Lock());
    companion_ = nullptr;
    TIdTCPServer* server = list_->Server();
    if (TIdThreadMgr* manager = list_->ThreadMgr()) {
      manager->GiveBackThread(this);  // from this thread: it parks or destroys itself when done
      // Only after a clean end: a failure is left to end the thread.
      const std::chrono::milliseconds followOnTime = manager->FollowOnTime();
      if (!failure && server != nullptr && followOnTime > std::chrono::milliseconds::zero()) {
        followerSeat_ = server->TakeFollowerSeat();
        followOnTime_ = followOnTime;
      }
    } else {
      SetDestroyWhenDone(true);  // the manager is gone; nobody else will
    }
    list_->Remove(this);
    // The server gives the connection up, and this thread alone owns it; a
    // late peer's connection was given up by the server already.
    if (peerConnection_ != nullptr && server != nullptr) server->RemoveComponent(peerConnection_);
    connection.reset(peerConnection_);
    peerConnection_ = nullptr;
  }
  connection.reset();  // closes the accepted socket if still open
  if (failure) std::rethrow_exception(failure);
}

bool TIdPeerThread::FollowOn() {
  const std::unique_ptr<AcceptPoint::Seat> seat = std::move(followerSeat_);
  if (!seat) return false;
  // Nothing of the last connection is kept while waiting for the next. No
  // other thread can reach this one now: it is off its manager's and its
  // server's lists.
  ResumeForNextWork();
  AcceptPoint& point = seat->Point();
  AcceptPoint::Listening* ready = nullptr;
  switch (point.Next(static_cast<int>(followOnTime_.count()), ready)) {
    case AcceptPoint::Wait::kReady:
      break;
    case AcceptPoint::Wait::kIdle:
      // It has waited as long as a parked thread would: it ends.
      ParkWhenDone(nullptr);
      SetDestroyWhenDone(true);
      return false;
    case AcceptPoint::Wait::kStopped:
      return false;  // the server stops: it parks, ready for any server
  }
  // The server stays active until this thread leaves the accept.
  if (!point.EnterAccept()) return false;
  struct Leave {
    AcceptPoint& point;
    ~Leave() { point.LeaveAccept(); }
  } leave{point};
  // Whatever happens, the next connection is someone else's to take.
  const AcceptPoint::Turn turn(point, *ready);
  try {
    return TakeConnection(turn.Fd());
  } catch (...) {
    // Silent: a listening socket that is gone is the listener's to deal
    // with, and a connection that could not be listed was closed.
    return false;
  }
}

bool TIdPeerThread::TakeConnection(int listening) {
  TIdTCPServer* server = nullptr;
  {
    MutexLock lock(list_->Lock());
    server = list_->Server();
  }
  if (server == nullptr) return false;
  // Only a manager that lets threads follow on lists this one again;
  // otherwise the listener hands the connection to a thread of its own.
  TIdThreadMgr* manager = server->ThreadMgr();
  if (manager == nullptr || manager->FollowOnTime() <= std::chrono::milliseconds::zero()) {
    return false;
  }
  Accepted accepted = AcceptConnection(*server, listening);
  if (accepted.status != AcceptStatus::kAccepted) return false;
  manager->ListAgain(this);  // a failure closes the connection
  try {
    ListWith(list_, std::move(accepted.connection));
  } catch (...) {
    manager->ForgetThread(this);
    throw;
  }
  ParkWhenDone(nullptr);  // it works on instead
  return true;
}

}  // namespace kestro
