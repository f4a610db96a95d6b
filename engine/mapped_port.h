#pragma once
// TIdMappedPortTCP: a TCP server that relays every accepted connection to
// MappedHost:MappedPort. A peer thread runs the connect step, which opens
// the outbound connection; then the relay moves what arrives on either side
// to the other until one side closes or resets.
//
// The relay adds no framing and no transformation. The execute step serves
// the relay's first exchanges on the peer thread; a connection that goes on
// past them is passed to a relay loop (net/conn/relay_loops.h), which owns
// it from then on and holds no thread for it, and its end runs on the work
// pool (loop_relay.h). Connections whose bytes a hook must see stay on
// their peer thread to the end.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/own_connections.h"
#include "net/conn/proxy_header.h"
#include "net/conn/tcp_client.h"
#include "net/server/tcp_server.h"

namespace kestro {

using TBeforeClientConnectEvent =
    std::function<void(Component& sender, ServedConnection& connection, TIdTCPClient& client)>;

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

  // A PROXY protocol header to send the remote ahead of the client's bytes,
  // naming the client; kNone sends none. Only for a remote that expects
  // one: any other takes the header for the client's first bytes.
  ProxyVersion ProxyHeader = ProxyVersion::kNone;

  static constexpr int kDefaultKeepAliveIdle = 60;

  // Its relays never block on the accepted socket, which therefore comes
  // non-blocking from its accept. A handler that reads or writes it itself
  // switches it to blocking first (Binding().SetBlocking()), as for the
  // outbound client.
  bool AcceptsNonBlocking() const override { return true; }
  // A client that is one of the mappers' own outbound connections (see
  // engine/own_connections.h).
  bool FromThisProgram(const std::string& ip, int port) const override;
  // Learns this machine's addresses on activation.
  void SetActive(bool active) override;
  // Urgent bytes inline and keepalive, for every accepted socket at once.
  void PrepareListeningSocket(TIdSocketHandle& binding) override;
  void ConnectStep(ServedConnection& connection) override;
  // Relays the connection to its end, or passes it to a relay loop. Always
  // true: a mapper never needs an OnExecute handler.
  bool ExecuteStep(std::unique_ptr<ServedConnection>& connection) override;

 private:
  // This machine's addresses, learnt on activation; read by the connect
  // steps, and kept by each while it connects.
  std::shared_ptr<const std::vector<std::string>> machine_ =
      std::make_shared<const std::vector<std::string>>();
  // Its listening ports, among the program's own while it is active.
  std::vector<std::unique_ptr<OwnConnections::Listener>> listening_;
};

}  // namespace kestro
