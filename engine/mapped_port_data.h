#pragma once
// TIdMappedPortTCPData: what one relayed connection needs besides its
// accepted connection. It hangs on the peer thread and goes with it, which
// closes the outbound socket last.

#include <memory>
#include <string>

#include "net/conn/tcp_client.h"
#include "net/server/id_thread.h"
#include "net/stack/socket_list.h"

namespace kestro {

class TIdMappedPortTCPData : public TIdThreadAttachment {
 public:
  // Declared in this order so that WaitList goes before RemoteClient.
  std::unique_ptr<TIdTCPClient> RemoteClient;
  TIdSocketList WaitList;  // reused by every relay pass
  // Why the outbound connect failed, empty while it has not; OnDisconnect
  // handlers read it.
  std::string ConnectFailure;
};

}  // namespace kestro
