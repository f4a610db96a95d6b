#pragma once
// Accepting one connection for a server: the place at its gate, the accept
// itself, the connection object and the server's intercept. Shared by the
// listener, which then starts a peer thread for the connection, and by a
// follower, a peer thread that serves it itself (see accept_point.h).

#include "net/stack/socket_types.h"

namespace kestro {

class TIdTCPServer;
class TIdTCPServerConnection;

enum class AcceptStatus {
  kAccepted,  // `connection` is set
  kNoPlace,   // the gate is full: the connection stays queued
  kEmpty,     // nothing was waiting
  kFailed,    // the accept failed for this connection; a pause is due
  kRefused,   // the intercept refused it, and it was closed
};

// Raises the stack's error when the listening socket itself is gone.
AcceptStatus AcceptConnection(TIdTCPServer& server, TIdSocket listening,
                              TIdTCPServerConnection*& connection);

}  // namespace kestro
