#pragma once
// TIdMappedPortTCPData: what one relayed connection needs besides its
// accepted connection. It hangs on the peer thread and goes with it, which
// closes the outbound socket last.

#include <cstdint>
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
  // Its error number (kErr...) when the system refused the connect; 0 for
  // any other failure, such as a name that was not found.
  int ConnectError = 0;
  // What the relay took from the client and what it wrote to it, set when
  // the relay ends.
  std::int64_t FromClient = 0;
  std::int64_t ToClient = 0;
};

}  // namespace kestro
