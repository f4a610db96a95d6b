#pragma once
// TIdPeerThread: serves one accepted connection. Connect step once, execute
// step while the connection is open, disconnect step once; then it gives
// itself back, leaves its server's list and destroys the connection. It may
// then take its server's next connection itself (FollowOn) and serve it the
// same way; otherwise it parks or destroys itself. It reaches its server only through the shared
// peer list (see peer_thread_list.h), so it may safely outlive the server.

#include <chrono>
#include <memory>

#include "net/server/accept_point.h"
#include "net/server/id_thread.h"
#include "net/server/peer_thread_list.h"
#include "net/server/server_connection.h"

namespace kestro {

class TIdPeerThread : public TIdThread {
 public:
  explicit TIdPeerThread(bool createHalted);
  ~TIdPeerThread() override;

  // Set by the listener before the thread is launched, or by the thread
  // itself when it took the connection as a follower. The connection
  // belongs to the server until this thread destroys it in WindUpStep.
  TIdTCPServerConnection* PeerConnection() const { return peerConnection_; }
  void SetPeerConnection(TIdTCPServerConnection* connection) { peerConnection_ = connection; }
  void SetPeerThreads(std::shared_ptr<TIdPeerThreadList> list) { list_ = std::move(list); }

  // A second connection that serves the same peer (the port mapper's
  // outbound connection). Ending the peers closes it along with the peer
  // connection, so a step blocked on it (a write to a remote side that does
  // not read) ends too. Set and cleared by this thread; the connection must
  // stay alive until it is cleared, which WindUpStep does.
  void SetCompanion(TIdTCPConnection* companion);

  // Closes the peer connection and the companion from another thread. The
  // caller holds the peer list's lock.
  void CloseConnections();

  // Called by a server step that will not touch its server again before it
  // returns (it is about to block in a connect or a relay wait): the server
  // may then be destroyed while the step goes on.
  void ReleaseServer();

 protected:
  // Lets go of the server's peer list too: a parked thread holds nothing of
  // any server.
  void ResetForReuse() override;
  void SetUpStep() override;
  void WorkStep() override;
  void WindUpStep() override;
  // A peer thread that has finished its connection may stay at its server's
  // accept point for a while, take the next connection itself and serve it
  // (see accept_point.h); it parks if none comes.
  bool FollowOn() override;

 private:
  // Accepts on `listening` and takes the connection; false when there was
  // none or it went elsewhere.
  bool TakeConnection(int listening);

  TIdTCPServerConnection* peerConnection_ = nullptr;
  TIdTCPConnection* companion_ = nullptr;  // guarded by the peer list's lock
  std::shared_ptr<TIdPeerThreadList> list_;
  ServerPin* currentPin_ = nullptr;  // the pin of the step in progress
  std::unique_ptr<AcceptPoint::Seat> followerSeat_;
  std::chrono::milliseconds followTime_{0};
};

}  // namespace kestro
