#pragma once
// TIdPeerThread: runs the steps of one accepted connection at a time:
// connect step once, execute step while the connection is open; then it
// ends the connection (see EndConnection) and gives itself back. An execute
// step may take the connection over instead, to relay it without a thread
// (see PassOn): the thread is then free at once. Either way it may then
// follow on: take its server's next connection itself and serve it the same
// way (see accept_point.h); otherwise it parks or destroys itself. It
// reaches its server only through the connection's peer list (see
// peer_list.h), so it may safely outlive the server.

#include <chrono>
#include <memory>

#include "net/server/accept_point.h"
#include "net/server/id_thread.h"
#include "net/server/peer_list.h"
#include "net/server/served_connection.h"

namespace kestro {

class TIdPeerThread : public TIdThread {
 public:
  explicit TIdPeerThread(bool createHalted);
  ~TIdPeerThread() override;

  // The connection this thread serves; null between connections and once
  // a step has taken it over.
  TIdTCPServerConnection* PeerConnection() const;

  // Lists `connection` on `list`, its server's peer list, as served by this
  // thread: from then on ending the server's peers reaches it. Called by
  // the listener before it launches the thread, and by the thread itself
  // when it took the connection as a follower. On a failure (no memory)
  // the connection is closed and nothing is listed.
  void ListWith(std::shared_ptr<PeerList> list, std::unique_ptr<TIdTCPServerConnection> connection);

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
  // Gives this thread back to its manager, with the peer list's lock held;
  // after a clean end it may take a seat as a follower first.
  void GiveBack(PeerList& list, StepsEnded how) REQUIRES(list.Lock());
  // Accepts on `listening` and takes the connection; false when there was
  // none or it went elsewhere.
  bool TakeConnection(int listening);

  std::unique_ptr<ServedConnection> served_;
  // The peer list of the server it serves or last served: the way back to
  // that server for following on.
  std::shared_ptr<PeerList> list_;
  // Taken at the end of a connection when the thread may follow on.
  std::unique_ptr<AcceptPoint::Seat> followerSeat_;
  std::chrono::milliseconds followOnTime_{0};
};

}  // namespace kestro
