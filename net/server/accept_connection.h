#pragma once
// Accepting one connection for a server: the place at its gate, the accept
// itself, the connection object and the server's intercept. Shared by the
// listener, which then hands the connection to a thread of the manager, and
// by a follower, which serves it itself (see accept_point.h).

#include <memory>

#include "net/server/server_connection.h"
#include "net/stack/socket_types.h"

namespace kestro {

class TIdTCPServer;

enum class AcceptStatus {
  kAccepted,  // `connection` is set
  kNoPlace,   // the gate is full: the connection stays queued
  kEmpty,     // nothing was waiting
  kFailed,    // the accept failed for this connection; a pause is due
  kRefused,   // the admission or the intercept refused it, and it was closed
};

struct Accepted {
  AcceptStatus status = AcceptStatus::kEmpty;
  // Made with the server as its owner, as every connection of a server is;
  // destroying it takes it off the server's list.
  std::unique_ptr<TIdTCPServerConnection> connection;
};

// Raises the stack's error when the listening socket itself is gone.
Accepted AcceptConnection(TIdTCPServer& server, TIdSocket listening);

}  // namespace kestro
