#pragma once
// TIdMappedPortTCP: a TCP server that relays every accepted connection to
// MappedHost:MappedPort. Each connection has its own peer thread: the
// connect step opens the outbound connection, then the relay moves what
// arrives on either side to the other until one side closes or resets.
//
// The relay adds no framing and no transformation. One execute step relays
// the connection to its end (net/conn/relay_loop.h): served first by the
// peer thread, then, while it lasts, by the relay loops shared by all
// mappers as the peer thread waits.

#include <functional>
#include <string>

#include "net/conn/tcp_client.h"
#include "net/server/peer_thread.h"
#include "net/server/tcp_server.h"

namespace kestro {

using TBeforeClientConnectEvent =
    std::function<void(Component& sender, TIdPeerThread& thread, TIdTCPClient& client)>;

class TIdMappedPortTCP : public TIdTCPServer {
 public:
  explicit TIdMappedPortTCP(Component* owner);
  ~TIdMappedPortTCP() override;

  // Written by the owning thread only while the mapper is inactive.
  std::string MappedHost;
  int MappedPort = 0;
  TBeforeClientConnectEvent OnBeforeClientConnect;
  // Seconds a relayed connection may be silent before the system probes
  // both of its peers (TCP keepalive); a peer that no longer answers ends
  // the relay as a reset does. 0 switches the probes off.
  int KeepAliveIdle = kDefaultKeepAliveIdle;
  // ms an outbound connect may take; 0 leaves it to the system.
  int ConnectTimeout = 0;

  static constexpr int kDefaultKeepAliveIdle = 60;

  // Urgent bytes inline and keepalive, for every accepted socket at once.
  void PrepareListeningSocket(TIdSocketHandle& binding) override;
  void ConnectStep(TIdPeerThread& thread) override;
  // Always true: a mapper never needs an OnExecute handler.
  bool ExecuteStep(TIdPeerThread& thread) override;
};

}  // namespace kestro
