#pragma once
// TIdPeerThread: serves one accepted connection. Connect step once, execute
// step while the connection is open, disconnect step once; then it gives
// itself back, leaves its server's list and destroys the connection. It may
// then follow on: take its server's next connection itself and serve it the
// same way (see accept_point.h); otherwise it parks or destroys itself. It
// reaches its server only through the shared peer list (see
// peer_thread_list.h), so it may safely outlive the server.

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

  // The accepted connection this thread serves; null between connections.
  // It is owned by its server component until this thread destroys it in
  // WindUpStep (the component model's owner rule).
  TIdTCPServerConnection* PeerConnection() const { return peerConnection_; }

  // Lists this thread on `list`, its server's peer list, as the one that
  // serves `connection`: from then on ending the server's peers reaches it.
  // Called by the listener before it launches the thread, and by the thread
  // itself when it took the connection as a follower. On a failure (no
  // memory) the connection is closed and the thread is not listed.
  void ListWith(std::shared_ptr<TIdPeerThreadList> list,
                std::unique_ptr<TIdTCPServerConnection> connection);

  // Companion: a second connection that serves the same peer (the port
  // mapper's outbound connection). Ending the peers closes it along with
  // the peer connection, so a step blocked on it (a write to a remote side
  // that does not read) ends too. Set and cleared by this thread; the
  // connection must stay alive until it is cleared, which WindUpStep does.
  void SetCompanion(TIdTCPConnection* companion);

  // Closes the peer connection and the companion from another thread that
  // holds the peer list's lock.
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
  // A thread that has finished its connection cleanly waits at its server's
  // accept point for a while (a follower), takes the next connection itself
  // and serves it; it parks if none comes.
  bool FollowOn() override;

 private:
  // Accepts on `listening` and takes the connection; false when there was
  // none or it went elsewhere.
  bool TakeConnection(int listening);

  // Changed only by this thread, or before it runs, and then under the peer
  // list's lock: this thread reads it freely, any other under that lock.
  TIdTCPServerConnection* peerConnection_ = nullptr;
  TIdTCPConnection* companion_ GUARDED_BY(list_->Lock()) = nullptr;
  std::shared_ptr<TIdPeerThreadList> list_;
  ServerPin* currentPin_ = nullptr;  // the pin of the step in progress
  // Taken at the end of a connection when the thread may follow on.
  std::unique_ptr<AcceptPoint::Seat> followerSeat_;
  std::chrono::milliseconds followOnTime_{0};
};

}  // namespace kestro
