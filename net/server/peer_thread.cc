#include "net/server/peer_thread.h"

#include <exception>

#include "net/server/accept_connection.h"
#include "net/server/tcp_server.h"
#include "net/server/thread_mgr.h"
#include "net/stack/error_numbers.h"
#include "net/stack/exceptions.h"

namespace kestro {

TIdPeerThread::TIdPeerThread(bool createHalted) : TIdThread(createHalted) {}

// A connection still held here was never ended (the thread was destroyed
// without running): it goes with the thread, leaving its server's list.
TIdPeerThread::~TIdPeerThread() = default;

TIdTCPServerConnection* TIdPeerThread::PeerConnection() const {
  return served_ ? &served_->Connection() : nullptr;
}

void TIdPeerThread::ListWith(std::shared_ptr<PeerList> list,
                             std::unique_ptr<TIdTCPServerConnection> connection) {
  list_ = list;
  served_ = ServedConnection::Listed(std::move(list), std::move(connection), this);
}

// The connection has ended already; what is left is the server's peer list.
void TIdPeerThread::ResetForReuse() {
  TIdThread::ResetForReuse();
  followerSeat_.reset();
  list_.reset();
}

void TIdPeerThread::SetUpStep() {
  const ServerStep step(*served_);
  // Without a server there is nothing to serve: stop before the first step.
  if (step.Server() == nullptr) {
    Halt();
    return;
  }
  step.Server()->ConnectStep(*served_);
}

void TIdPeerThread::WorkStep() {
  try {
    bool stepped = false;
    {
      const ServerStep step(*served_);
      if (TIdTCPServer* server = step.Server()) {
        if (!server->ExecuteStep(served_)) throw EIdNoExecuteSpecified();
        stepped = true;
      }
    }
    if (served_ && !stepped) served_->Connection().CloseConnection();
  } catch (const EIdSocketError& e) {
    // An aborted or reset connection ends here, and so does one whose peer
    // stopped answering (keepalive or retransmissions timed out); other
    // socket errors are left to the connected test below.
    if (served_ && (e.ErrorNumber() == kErrConnAborted || e.ErrorNumber() == kErrConnReset ||
                    e.ErrorNumber() == kErrTimedOut)) {
      served_->Connection().CloseConnection();
    }
  } catch (const EIdClosedSocket&) {
    // Dropped: the connected test below decides.
  }
  // A connection taken over by its step is served on without this thread.
  if (!served_ || !served_->Connection().IsConnected()) Halt();
}

void TIdPeerThread::WindUpStep() {
  if (!served_) {
    // Its step took the connection over: only the thread is given back.
    MutexLock lock(list_->Lock());
    GiveBack(*list_, StepsEnded::kCleanly);
    return;
  }
  const std::exception_ptr failure =
      EndConnection(std::move(served_), [this](PeerList& list, StepsEnded how)
                                            REQUIRES(list.Lock()) { GiveBack(list, how); });
  // A failing disconnect step ends the thread, after the clean-up.
  if (failure) std::rethrow_exception(failure);
}

void TIdPeerThread::GiveBack(PeerList& list, StepsEnded how) {
  TIdThreadMgr* manager = list.ThreadMgr();
  if (manager == nullptr) {
    SetDestroyWhenDone(true);  // the manager is gone; nobody else will
    return;
  }
  manager->GiveBackThread(this);  // from this thread: it parks or destroys itself when done
  // Only after a clean end: a failure is left to end the thread.
  const std::chrono::milliseconds followOnTime = manager->FollowOnTime();
  TIdTCPServer* server = list.Server();
  if (how == StepsEnded::kCleanly && server != nullptr &&
      followOnTime > std::chrono::milliseconds::zero()) {
    followerSeat_ = server->TakeFollowerSeat();
    followOnTime_ = followOnTime;
  }
}

bool TIdPeerThread::FollowOn() {
  const std::unique_ptr<AcceptPoint::Seat> seat = std::move(followerSeat_);
  if (!seat) return false;
  // Nothing of the last connection is kept while waiting for the next. No
  // other thread can reach this one now: it is off its manager's list, and
  // serves no connection.
  ResumeForNextWork();
  AcceptPoint& point = seat->Point();
  AcceptPoint::Listening* ready = nullptr;
  switch (
      point.Next(AcceptPoint::Waiter::kFollower, static_cast<int>(followOnTime_.count()), ready)) {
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
  const AcceptPoint::Accepting accepting(point);
  if (!accepting.Entered()) return false;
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
  server->CountAccept(TIdTCPServer::AcceptedBy::kFollower);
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
