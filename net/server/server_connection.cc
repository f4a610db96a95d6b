#include "net/server/server_connection.h"

#include "net/server/tcp_server.h"

namespace kestro {

TIdTCPServerConnection::TIdTCPServerConnection(TIdTCPServer* server) : TIdTCPConnection(server) {}

TIdTCPServer* TIdTCPServerConnection::Server() const {
  // Every such connection is made with a server as owner; anything else is
  // a programming error that dynamic_cast turns into a null server.
  return dynamic_cast<TIdTCPServer*>(Owner());
}

}  // namespace kestro
