#pragma once
// TIdTCPServer: listens on its bindings, accepts in one listener thread and
// serves every accepted connection in a peer thread of its own, through
// three steps that subclasses override: ConnectStep once, ExecuteStep while
// the connection is open, DisconnectStep once.
//
// Threads: the owning thread constructs, activates, deactivates and destroys
// the server and writes its properties; the listener thread accepts, and so
// does a peer thread waiting for its next connection (a follower, see
// accept_point.h); each peer thread runs the steps. The steps and the On...
// events therefore run on peer threads, concurrently with each other and
// with the owning thread.
// The server's owned components (its connections) change from several
// threads; the component model guards that list with a lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "net/conn/component.h"
#include "net/conn/intercept.h"
#include "net/server/accept_point.h"
#include "net/server/client_admission.h"
#include "net/server/connection_gate.h"
#include "net/server/peer_list.h"
#include "net/server/served_connection.h"
#include "net/server/thread_mgr.h"
#include "net/stack/socket_handle.h"
#include "platform/mutex.h"

namespace kestro {

class TIdListenerThread;

// A server's events get the connection they concern; they run on the thread
// that serves its steps.
using TIdServerThreadEvent = std::function<void(ServedConnection& connection)>;

class TIdTCPServer : public TIdComponent {
 public:
  // The wait for ending peers lasts whole multiples of this many ms of
  // TerminateWaitTime: a TerminateWaitTime below it means no wait at all.
  static constexpr int kWaitStep = 250;
  using Clock = std::chrono::steady_clock;

  explicit TIdTCPServer(Component* owner);
  // Deactivates, checks once more for peers (within the same wait), hands
  // any peer that is still running its own connection, then destroys the
  // bindings.
  ~TIdTCPServer() override;

  bool Active() const { return active_; }
  // Active and its listener still runs. A listener ends with its server,
  // or on its own when it cannot go on: out of memory, its listening
  // socket gone, its thread manager gone; the server then stays active but
  // serves its port no more. Thread safe.
  bool Listening() const { return listening_.load(); }
  // Activation binds and listens on every binding (one on all local
  // addresses at DefaultPort when there is none) and starts the listener;
  // a failure raises and leaves the server inactive. Deactivation stops the
  // listener, closes the listening sockets, closes every peer's connection
  // and waits up to TerminateWaitTime for the peers to end.
  virtual void SetActive(bool active);

  TIdSocketHandles& Bindings() { return *bindings_; }
  void SetBindings(const TIdSocketHandles& bindings) { bindings_->Assign(bindings); }
  int DefaultPort() const { return bindings_->DefaultPort(); }
  void SetDefaultPort(int port) { bindings_->SetDefaultPort(port); }

  TIdServerIntercept* Intercept() const { return intercept_; }
  void SetIntercept(TIdServerIntercept* intercept);
  TIdThreadMgr* ThreadMgr() const { return threadMgr_; }
  void SetThreadMgr(TIdThreadMgr* manager);

  // A client accepted and closed at once, unserved, because no thread could
  // be had for it (the system is out of threads, or of memory to list it);
  // with its address and port. Runs on the accepting thread, so it must
  // not block.
  std::function<void(const std::string& ip, int port)> OnDropped;

  TIdServerThreadEvent OnConnect;
  TIdServerThreadEvent OnExecute;
  TIdServerThreadEvent OnDisconnect;

  int TerminateWaitTime = 5000;  // ms
  int AcceptPollTime = 1000;     // ms one listener wait lasts at most

  // The steps. ConnectStep and ExecuteStep run on the connection's peer
  // thread; DisconnectStep on the thread that ends the connection (see
  // EndConnection).
  virtual void ConnectStep(ServedConnection& connection);
  virtual void DisconnectStep(ServedConnection& connection);
  // False when there is nothing to execute (no OnExecute). A step may take
  // the connection over (see PassOn) to serve it on without a thread;
  // `connection` is empty then, and the peer thread is free.
  virtual bool ExecuteStep(std::unique_ptr<ServedConnection>& connection);

  // Whether a client at `ip`:`port` is this program itself, relaying back
  // into one of its own listeners: such a client is refused at once, and
  // OnLoop told. None is, unless a subclass knows better.
  virtual bool FromThisProgram(const std::string& /*ip*/, int /*port*/) const { return false; }
  // A client refused as this program itself (see FromThisProgram). Runs on
  // the thread that found it, so it must not block.
  std::function<void(const std::string& ip, int port)> OnLoop;

  // Whether the accepted sockets are to be non-blocking from their accept:
  // for a server whose connections are served without blocking waits (a
  // relay loop), where it saves a switch per connection.
  virtual bool AcceptsNonBlocking() const { return false; }

  // Called for each listening socket before it binds, on the activating
  // thread. Options set here reach every socket accepted from it, which
  // inherits them; the server itself sets none besides address reuse.
  virtual void PrepareListeningSocket(TIdSocketHandle& /*binding*/) {}

  const std::shared_ptr<PeerList>& PeerThreads() const { return peerThreads_; }
  // Closes every peer's connection at once, then waits until the last peer
  // has left the list, at most until the peer deadline (see below).
  void EndAllPeers();

  // Ending many servers together. Each server's own ending waits for its
  // peers up to TerminateWaitTime; a set of servers ended one after another
  // would add those waits up. So the caller first asks every server to stop
  // accepting, then to close its peers, and gives them all one deadline for
  // their peers; destroying or deactivating them afterwards waits no longer
  // than that deadline. See EndServersTogether.
  void SetPeerDeadline(Clock::time_point deadline) { peerDeadline_ = deadline; }
  // When a wait for the peers that starts now ends: the deadline shared
  // with other servers, or TerminateWaitTime from now.
  Clock::time_point PeerDeadline() const;
  // The listener is asked to stop and the listening sockets are closed.
  void StopAccepting();
  // Waits for the listener (woken by StopAccepting), then closes every
  // peer's connection. Returns at once on an inactive server.
  void ClosePeers();

  TIdThreadKind ThreadKind;  // the peer threads' class

  // A seat for a peer thread that has finished its connection to wait for
  // the next one at this server (see accept_point.h); null when the server
  // does not accept, waits without an accept point, or has enough
  // followers.
  std::unique_ptr<AcceptPoint::Seat> TakeFollowerSeat();
  // Peer threads waiting at this server for its next connection.
  std::size_t FollowerCount() const;
  // A follower waits for connections and the listener stays out (see
  // AcceptPoint::OnlyFollowersWait).
  bool OnlyFollowersWait() const;
  // Connections accepted so far, by who took them. Thread safe.
  struct AcceptCounts {
    std::uint64_t byListener = 0;
    std::uint64_t byFollowers = 0;
  };
  AcceptCounts Accepts() const {
    return {acceptedByListener_.load(std::memory_order_relaxed),
            acceptedByFollowers_.load(std::memory_order_relaxed)};
  }
  enum class AcceptedBy { kListener, kFollower };
  void CountAccept(AcceptedBy who) {
    (who == AcceptedBy::kListener ? acceptedByListener_ : acceptedByFollowers_)
        .fetch_add(1, std::memory_order_relaxed);
  }

  // The limit on open connections this server shares with others; null for
  // none. While the gate is full the listener does not accept, and clients
  // wait in the accept queue. Written while the server is inactive.
  std::shared_ptr<ConnectionGate> Gate;
  // Who may connect; null admits everyone. Written while the server is
  // inactive.
  std::shared_ptr<ClientAdmission> Admission;

 protected:
  void Notification(Component* component, Operation operation) override;
  // Stops serving for good: deactivation, the last wait for the peers and
  // the hand-over to late peers. A subclass whose steps use its own members
  // calls it first thing in its destructor, so no step can reach members
  // that are already gone. One that was active and forgot is caught in the
  // server's own destructor: the program ends there with a message naming
  // the class, rather than racing its peers.
  void StopServing();

 private:
  friend class TIdListenerThread;  // tells the server when it ends
  void ListenerEnded() { listening_.store(false); }
  void Activate();
  void StartListeners();
  void Deactivate();
  void EndListener();
  // Each binding keeps its address and port for the next activation.
  void CloseListeningSockets();
  // The accept point, which the server holds no more.
  std::shared_ptr<AcceptPoint> TakeAcceptPoint();
  void CloseAllPeerConnections();
  void DropThreadMgr();

  bool active_ = false;
  bool stopped_ = false;
  // The class of the object that activated the server, for the check of
  // StopServing.
  const std::type_info* activatedAs_ = nullptr;
  bool ownsThreadMgr_ = false;
  std::unique_ptr<TIdSocketHandles> bindings_;
  std::shared_ptr<PeerList> peerThreads_;
  // Atomic because a peer thread that gives its connection up makes the
  // component model call Notification on that peer thread.
  std::atomic<TIdServerIntercept*> intercept_{nullptr};
  std::atomic<TIdThreadMgr*> threadMgr_{nullptr};
  std::unique_ptr<TIdListenerThread> listener_;
  std::atomic<bool> listening_{false};
  // Taken by the owning thread and by peer threads that become followers.
  mutable Mutex acceptPointLock_;
  std::shared_ptr<AcceptPoint> acceptPoint_ GUARDED_BY(acceptPointLock_);
  std::optional<Clock::time_point> peerDeadline_;
  std::atomic<std::uint64_t> acceptedByListener_{0};
  std::atomic<std::uint64_t> acceptedByFollowers_{0};
};

// Ends every server of `servers` (active or not) with one shared wait:
// all stop accepting, then all close their peers, then all are waited for
// against one deadline, the longest TerminateWaitTime among them. The
// servers stay inactive and may be destroyed at once.
void EndServersTogether(const std::vector<TIdTCPServer*>& servers);

}  // namespace kestro
