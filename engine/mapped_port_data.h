#pragma once
// TIdMappedPortTCPData: what one relayed connection needs besides its
// accepted connection. It hangs on the peer thread and goes with it, which
// closes the outbound socket last.

#include <memory>
#include <string>

#include "net/conn/tcp_client.h"
#include "net/server/id_thread.h"

namespace kestro {

class TIdMappedPortTCPData : public TIdThreadAttachment {
 public:
  std::unique_ptr<TIdTCPClient> RemoteClient;
  // Why the outbound connect failed, empty while it has not; OnDisconnect
  // handlers read it.
  std::string ConnectFailure;
};

}  // namespace kestro
