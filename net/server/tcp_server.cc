#include "net/server/tcp_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "net/server/accept_point.h"
#include "net/server/listener_thread.h"
#include "net/server/peer_thread.h"
#include "net/server/thread_mgr_default.h"
#include "net/stack/exceptions.h"
#include "net/stack/global_stack.h"
#include "net/stack/stack.h"

namespace kestro {

namespace {

// The system's largest accept queue. A queue of only a few connections
// overflows as soon as connections arrive faster than one thread accepts
// them, and every connection dropped then waits a second or more for its
// retry.
constexpr int kListenBacklog = SOMAXCONN;

}  // namespace

TIdTCPServer::TIdTCPServer(Component* owner)
    : TIdComponent(owner),
      ThreadKind(ThreadKindOf<TIdPeerThread>()),
      bindings_(std::make_unique<TIdSocketHandles>()),
      peerThreads_(std::make_shared<PeerList>(this)) {}

TIdTCPServer::~TIdTCPServer() {
  if (!stopped_ && activatedAs_ != nullptr && *activatedAs_ != typeid(TIdTCPServer)) {
    // A subclass's destructor did not stop serving: its peers may be in its
    // steps right now, on members that are gone.
    std::fprintf(stderr, "kestro: a server of class %s was destroyed while serving\n",
                 activatedAs_->name());
    std::abort();
  }
  StopServing();
  bindings_.reset();  // a binding whose socket is still open closes it
}

void TIdTCPServer::StopServing() {
  if (stopped_) return;
  stopped_ = true;
  // Deactivation and the last check for peers share one wait: a late peer
  // must not hold destruction up twice.
  if (!peerDeadline_) peerDeadline_ = PeerDeadline();
  SetActive(false);
  EndAllPeers();
  // Connections still open now are late: each owner keeps its connection
  // object, which the server gives up, and from now on they find no
  // server.
  {
    MutexLock lock(peerThreads_->Lock());
    // A manager set from outside may go before a late peer thread ends, so
    // such a thread destroys itself instead of giving itself back. It
    // leaves the manager's list now, while both are sure to exist: a
    // manager shared by every mapping lives as long as the program, and an
    // entry left behind would outlive the thread it names.
    TIdThreadMgr* manager = peerThreads_->ThreadMgr();
    for (ServedConnection* late : peerThreads_->Connections()) {
      RemoveComponent(&late->Connection());
      if (manager != nullptr && late->ServingThread() != nullptr) {
        manager->ForgetThread(late->ServingThread());
      }
    }
    peerThreads_->SetThreadMgr(nullptr);
  }
  peerThreads_->DetachServer();
}

void TIdTCPServer::SetActive(bool active) {
  if (active == active_) return;
  if (active) {
    Activate();
  } else {
    Deactivate();
  }
}

void TIdTCPServer::Activate() {
  activatedAs_ = &typeid(*this);
  peerDeadline_.reset();  // a deadline shared at an earlier ending is spent
  try {
    StartListeners();
  } catch (...) {
    // A socket left listening without a listener thread would take
    // connections that nobody ever serves.
    CloseListeningSockets();
    if (ownsThreadMgr_) DropThreadMgr();
    listener_.reset();
    // A late peer of an earlier activation may have taken a seat already.
    if (const std::shared_ptr<AcceptPoint> point = TakeAcceptPoint()) point->Stop();
    throw;
  }
  active_ = true;
}

void TIdTCPServer::StartListeners() {
  if (bindings_->Count() == 0) bindings_->AddBinding();
  for (int i = 0; i < bindings_->Count();) {
    TIdSocketHandle& binding = bindings_->BindingAt(i);
    try {
      binding.OpenSocket(kSocketTypeStream, 0);
      const std::int32_t on = 1;
      binding.SetOption(kLevelSocket, kOptionReuseAddr, &on, sizeof on);
      PrepareListeningSocket(binding);
      binding.BindLocal();
    } catch (const EIdException&) {
      // The number of the failed call is still the thread's last error.
      if (!binding.LeftOutOn(GlobalStack()->LastErrorNumber())) throw;
      // A binding the system cannot have: the server listens without it.
      bindings_->Delete(i);
      continue;
    }
    binding.StartListening(kListenBacklog);
    // The listener takes every waiting connection after one wait, until the
    // queue answers that it is empty.
    binding.SetNonBlocking();
    ++i;
  }
  ownsThreadMgr_ = threadMgr_ == nullptr;
  // Owned by this server (the component model's owner rule); DropThreadMgr
  // destroys it early.
  if (ownsThreadMgr_) SetThreadMgr(new TIdThreadMgrDefault(this));
  threadMgr_.load()->SetThreadKind(ThreadKind);

  std::vector<SocketLease> listening;
  for (int i = 0; i < bindings_->Count(); ++i) {
    if (SocketLease lease = bindings_->BindingAt(i).Lease()) listening.push_back(std::move(lease));
  }
  std::shared_ptr<AcceptPoint> point = AcceptPoint::Make(listening);
  {
    MutexLock lock(acceptPointLock_);
    acceptPoint_ = point;
  }
  listener_ = std::make_unique<TIdListenerThread>(*this, std::move(point));
  listener_->AcceptPollTime = AcceptPollTime;
  listening_.store(true);
  listener_->Launch();
}

// The listener is waited for before the peers are ended: closing the
// listening sockets wakes it at once, and a connection it accepted a moment
// before must neither start a peer after the peers were closed nor reach a
// thread manager that is already gone.
void TIdTCPServer::Deactivate() {
  StopAccepting();
  EndListener();
  EndAllPeers();
  if (ownsThreadMgr_) DropThreadMgr();
  active_ = false;
}

void TIdTCPServer::StopAccepting() {
  if (listener_ == nullptr) return;
  listener_->Halt();
  // A listener waiting for a free place at the gate sees the stop request.
  if (Gate) Gate->WakeAll();
  // Closed before the listener is woken: its own clean-up would forget the
  // ports, which the next activation binds again.
  CloseListeningSockets();
  // Wakes the listener and the followers. A follower that took a
  // connection a moment before is on the peer list once this returns, so
  // ending the peers ends it too.
  if (const std::shared_ptr<AcceptPoint> point = TakeAcceptPoint()) point->Stop();
}

void TIdTCPServer::CloseListeningSockets() {
  for (int i = 0; i < bindings_->Count(); ++i) bindings_->BindingAt(i).Close(/*clearLocal=*/false);
}

std::shared_ptr<AcceptPoint> TIdTCPServer::TakeAcceptPoint() {
  MutexLock lock(acceptPointLock_);
  return std::move(acceptPoint_);
}

std::unique_ptr<AcceptPoint::Seat> TIdTCPServer::TakeFollowerSeat() {
  MutexLock lock(acceptPointLock_);
  return acceptPoint_ ? AcceptPoint::TakeSeat(acceptPoint_) : nullptr;
}

bool TIdTCPServer::OnlyFollowersWait() const {
  MutexLock lock(acceptPointLock_);
  return acceptPoint_ && acceptPoint_->OnlyFollowersWait();
}

std::size_t TIdTCPServer::FollowerCount() const {
  MutexLock lock(acceptPointLock_);
  return acceptPoint_ ? acceptPoint_->FollowerCount() : 0;
}

void TIdTCPServer::EndListener() {
  if (listener_ == nullptr) return;
  listener_->WaitForEnd();
  listener_.reset();
  // Said here too: a listener stopped before it ran never winds up.
  listening_.store(false);
}

void TIdTCPServer::ClosePeers() {
  if (!active_) return;
  StopAccepting();
  EndListener();
  CloseAllPeerConnections();
}

void TIdTCPServer::DropThreadMgr() {
  // Late peers must stop reaching the manager before it starts to go.
  TIdThreadMgr* manager = threadMgr_;
  SetThreadMgr(nullptr);
  delete manager;  // owned by this server until now, as a component
  ownsThreadMgr_ = false;
}

void TIdTCPServer::CloseAllPeerConnections() {
  MutexLock lock(peerThreads_->Lock());
  for (ServedConnection* connection : peerThreads_->Connections()) connection->CloseConnections();
}

TIdTCPServer::Clock::time_point TIdTCPServer::PeerDeadline() const {
  if (peerDeadline_) return *peerDeadline_;
  const int wait = TerminateWaitTime / kWaitStep * kWaitStep;
  return Clock::now() + std::chrono::milliseconds(std::max(wait, 0));
}

// The last peer to leave wakes the wait, so a server whose peers end at once
// is ended at once.
void TIdTCPServer::EndAllPeers() {
  CloseAllPeerConnections();
  const Clock::time_point deadline = PeerDeadline();
  MutexLock lock(peerThreads_->Lock());
  peerThreads_->WaitUntilEmpty(deadline);
}

void TIdTCPServer::SetThreadMgr(TIdThreadMgr* manager) {
  TIdThreadMgr* old = threadMgr_.exchange(manager);
  if (old != nullptr && old != manager) RemoveRemovalNotice(old);
  if (manager != nullptr) RequestRemovalNotice(manager);
  MutexLock lock(peerThreads_->Lock());
  peerThreads_->SetThreadMgr(manager);
}

void TIdTCPServer::SetIntercept(TIdServerIntercept* intercept) {
  TIdServerIntercept* old = intercept_.exchange(intercept);
  if (old != nullptr && old != intercept) RemoveRemovalNotice(old);
  if (intercept != nullptr) RequestRemovalNotice(intercept);
}

void TIdTCPServer::Notification(Component* component, Operation operation) {
  TIdComponent::Notification(component, operation);
  if (operation != Operation::Remove) return;
  if (component == threadMgr_.load()) {
    threadMgr_ = nullptr;
    MutexLock lock(peerThreads_->Lock());
    peerThreads_->SetThreadMgr(nullptr);
  } else if (component == intercept_.load()) {
    intercept_ = nullptr;
  }
}

void TIdTCPServer::ConnectStep(ServedConnection& connection) {
  if (OnConnect) OnConnect(connection);
}

void TIdTCPServer::DisconnectStep(ServedConnection& connection) {
  if (OnDisconnect) OnDisconnect(connection);
}

bool TIdTCPServer::ExecuteStep(std::unique_ptr<ServedConnection>& connection) {
  if (!OnExecute) return false;
  OnExecute(*connection);
  return true;
}

void EndServersTogether(const std::vector<TIdTCPServer*>& servers) {
  TIdTCPServer::Clock::time_point deadline{};
  for (const TIdTCPServer* server : servers) deadline = std::max(deadline, server->PeerDeadline());
  for (TIdTCPServer* server : servers) {
    server->SetPeerDeadline(deadline);
    server->StopAccepting();
  }
  for (TIdTCPServer* server : servers) server->ClosePeers();
  for (TIdTCPServer* server : servers) server->SetActive(false);
}

}  // namespace kestro
