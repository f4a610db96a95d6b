#pragma once
// ServedConnection: one accepted connection of a server, from its accept to
// its end, with everything it holds: the connection object (its socket and
// its place at the server's gate), what the server's steps attach to it
// (the port mapper's record, with the outbound connection), and its entry
// on the server's peer list.
//
// It has one owner at a time, by unique_ptr: the peer thread that runs its
// steps, or, while it relays, a relay loop and then the work pool that ends
// it. The server's peer list only names it, so that ending the server's
// peers reaches it; it leaves the list before it goes. EndConnection, below,
// is how every connection ends.

#include <exception>
#include <functional>
#include <memory>

#include "net/conn/tcp_connection.h"
#include "net/server/peer_list.h"
#include "net/server/server_connection.h"

namespace kestro {

class TIdTCPServer;
class TIdThread;

// The base of what a server's steps hang on a connection for its lifetime;
// destroyed with the connection, after its accepted socket.
class ConnectionRecord {
 public:
  ConnectionRecord() = default;
  virtual ~ConnectionRecord() = default;
  ConnectionRecord(const ConnectionRecord&) = delete;
  ConnectionRecord& operator=(const ConnectionRecord&) = delete;
};

class ServedConnection {
 public:
  // Made for an accepted connection and put on `list` at once, as served by
  // `thread`. A failure (no memory) raises, with the connection closed and
  // nothing listed.
  static std::unique_ptr<ServedConnection> Listed(
      std::shared_ptr<PeerList> list, std::unique_ptr<TIdTCPServerConnection> connection,
      TIdThread* thread);
  // Leaves the list if it is still on it; then the connection object goes
  // (closing the accepted socket), and last the Attachment.
  ~ServedConnection();
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  TIdTCPServerConnection& Connection() const { return *connection_; }
  const std::shared_ptr<PeerList>& List() const { return list_; }

  std::unique_ptr<ConnectionRecord> Attachment;

  // A second connection that serves the same client (the port mapper's
  // outbound connection). Ending the server's peers closes it along with
  // the accepted one, so a step blocked on it (a connect, a write to a
  // remote side that does not read) ends too. It must stay alive until it
  // is cleared or this connection goes.
  void SetCompanion(TIdTCPConnection* companion) EXCLUDES(list_->Lock());
  // Closes the accepted connection and the companion from another thread
  // that holds the list's lock (taken through its server's pointer to the
  // list, which the analysis cannot tell is this one: it is asserted).
  void CloseConnections();

  // The peer thread that runs this connection's steps; null while none
  // does (a relay loop serves it). With the list's lock held, as for
  // CloseConnections.
  TIdThread* ServingThread() const {
    list_->Lock().AssertHeld();
    return thread_;
  }

  // Called by a step that will not touch its server again before it
  // returns (it is about to block in a connect or a relay, or to pass the
  // connection on): the server may then be destroyed while the step goes
  // on.
  void ReleaseServer();

 private:
  friend class ServerStep;
  friend std::unique_ptr<ServedConnection> PassOn(std::unique_ptr<ServedConnection>& connection);

  ServedConnection(std::shared_ptr<PeerList> list,
                   std::unique_ptr<TIdTCPServerConnection> connection, TIdThread* thread);
  void Unlist() EXCLUDES(list_->Lock());

  const std::shared_ptr<PeerList> list_;
  std::unique_ptr<TIdTCPServerConnection> connection_;
  TIdTCPConnection* companion_ GUARDED_BY(list_->Lock()) = nullptr;
  TIdThread* thread_ GUARDED_BY(list_->Lock()) = nullptr;
  bool listed_ GUARDED_BY(list_->Lock()) = false;
  ServerPin* pin_ = nullptr;  // the step in progress's, while it holds it
};

// ServerStep: one step of a connection with its server pinned (see
// peer_list.h). Server() is null when the server is gone. A step that
// releases its server may pass the connection on before the ServerStep
// ends; the ServerStep touches it no more then.
class ServerStep {
 public:
  explicit ServerStep(ServedConnection& connection);
  ~ServerStep();
  ServerStep(const ServerStep&) = delete;
  ServerStep& operator=(const ServerStep&) = delete;

  TIdTCPServer* Server() const { return pin_.Server(); }

 private:
  ServerPin pin_;
  ServedConnection& connection_;
};

// How a step gives its connection to whatever serves it on without a
// thread (a relay loop): the step must have released its server, and the
// thread that ran it serves the connection no more. `connection` is left
// empty.
std::unique_ptr<ServedConnection> PassOn(std::unique_ptr<ServedConnection>& connection);

// Called by EndConnection with the list's lock held, for the thread that
// served the connection to its end to give itself back.
enum class StepsEnded { kCleanly, kWithFailure };
using ThreadRelease = std::function<void(PeerList& list, StepsEnded how)>;

// How every connection ends, whoever served it:
//  1. its server's disconnect step (OnDisconnect), if the server is still
//     there;
//  2. the thread that served it gives itself back (`release`, which is
//     empty for a connection that a relay loop served);
//  3. it leaves its server's peer list (the last to leave wakes a server
//     that waits for its peers);
//  4. it is destroyed: the accepted socket is closed, then its record, with
//     the outbound connection.
// A failure of the disconnect step is returned, after the clean-up.
std::exception_ptr EndConnection(std::unique_ptr<ServedConnection> connection,
                                 const ThreadRelease& release);

}  // namespace kestro
