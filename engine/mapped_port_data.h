#pragma once
// TIdMappedPortTCPData: what one relayed connection needs besides its
// accepted connection. It hangs on the connection and goes with it, after
// the accepted socket, which closes the outbound socket last.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/own_connections.h"
#include "net/conn/proxy_header.h"
#include "net/conn/tcp_client.h"
#include "net/server/served_connection.h"

namespace kestro {

class TIdMappedPortTCPData : public ConnectionRecord {
 public:
  std::unique_ptr<TIdTCPClient> RemoteClient;
  // The outbound connection's entry among the program's own, while it goes
  // to this machine; destroyed first, just before its socket is closed.
  std::unique_ptr<OwnConnections::Entry> OwnEntry;
  // Why the outbound connect failed, empty while it has not; OnDisconnect
  // handlers read it.
  std::string ConnectFailure;
  // Its error number (kErr...) when the system refused the connect; 0 for
  // any other failure, such as a name that was not found.
  int ConnectError = 0;
  // The mapper's header for the remote, noted while the mapper is held.
  ProxyVersion ProxyHeader = ProxyVersion::kNone;
  // Why a connection whose connect succeeded was never relayed; empty
  // while nothing stopped it.
  std::string RelayFailure;
  // What the relay took from the client and what it wrote to it, set when
  // the relay ends.
  std::int64_t FromClient = 0;
  std::int64_t ToClient = 0;
};

// The record of a mapper's connection; null before its connect step made
// one (or for a connection of another server).
inline const TIdMappedPortTCPData* MappedRecordOf(const ServedConnection& connection) {
  return dynamic_cast<const TIdMappedPortTCPData*>(connection.Attachment.get());
}

}  // namespace kestro
