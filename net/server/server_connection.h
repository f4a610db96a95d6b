#pragma once
// TIdTCPServerConnection: the connection object of one accepted socket. It
// is created by the thread that accepts it (the listener or a follower) with
// its server as owner, and destroyed by the peer thread that serves it.

#include <memory>

#include "net/conn/tcp_connection.h"
#include "net/server/connection_gate.h"

namespace kestro {

class TIdTCPServer;

class TIdTCPServerConnection : public TIdTCPConnection {
 public:
  explicit TIdTCPServerConnection(TIdTCPServer* server);

  // The owning server; null once a peer thread has taken the connection
  // over from a server that is being destroyed.
  TIdTCPServer* Server() const;

  // The place this connection holds at its server's gate, given back when
  // the connection goes.
  std::unique_ptr<ConnectionGate::Place> GatePlace;
};

}  // namespace kestro
