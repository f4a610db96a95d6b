#include "engine/mapped_port.h"

#include <cstdint>
#include <exception>
#include <memory>

#include "engine/mapped_port_data.h"
#include "engine/relayed_connection.h"
#include "net/stack/exceptions.h"
#include "net/stack/global_stack.h"

namespace kestro {

TIdMappedPortTCP::TIdMappedPortTCP(Component* owner) : TIdTCPServer(owner) {}

TIdMappedPortTCP::~TIdMappedPortTCP() {
  // Before MappedHost and the event go: no peer step may still read them.
  StopServing();
}

bool TIdMappedPortTCP::FromThisProgram(const std::string& ip, int port) const {
  return OwnConnections::Shared().Contains(ip, port);
}

void TIdMappedPortTCP::SetActive(bool active) {
  if (active == Active()) return;
  if (!active) {
    TIdTCPServer::SetActive(false);
    listening_.clear();
    return;
  }
  machine_ = std::make_shared<const std::vector<std::string>>(OwnConnections::MachineAddresses());
  TIdTCPServer::SetActive(true);
  for (int i = 0; i < Bindings().Count(); ++i) {
    if (auto listener = OwnConnections::Shared().AddListener(Bindings().BindingAt(i).Port())) {
      listening_.push_back(std::move(listener));
    }
  }
}

void TIdMappedPortTCP::ConnectStep(ServedConnection& connection) {
  // Asked again here, later than at the accept: the outbound connection
  // that came back may have entered itself only in between.
  const TIdSocketHandle& peer = connection.Connection().Binding();
  if (FromThisProgram(peer.RemoteIP(), peer.RemotePort())) {
    if (OnLoop) OnLoop(peer.RemoteIP(), peer.RemotePort());
    throw EIdException("A connection from this program's own relay: the mappings loop.");
  }
  TIdTCPServer::ConnectStep(connection);
  auto data = std::make_unique<TIdMappedPortTCPData>();
  TIdMappedPortTCPData& record = *data;
  connection.Attachment = std::move(data);
  record.RemoteClient = std::make_unique<TIdTCPClient>(nullptr);
  TIdTCPClient& client = *record.RemoteClient;
  client.Port = MappedPort;
  client.Host = MappedHost;
  // Urgent bytes travel in their place in the stream, on both sides. A relay
  // of bytes cannot pass their urgency on; kept apart, they would be dropped
  // by a receive, or stop a splice dead in front of them.
  client.UrgentInline = true;
  // Opened non-blocking, as the relay loop wants it: no switch back and
  // forth around the connect's own non-blocking wait.
  client.NonBlocking = true;
  client.ConnectTimeout = ConnectTimeout;
  record.ProxyHeader = ProxyHeader;
  const int keepAliveIdle = KeepAliveIdle;  // the mapper may go once released
  const std::shared_ptr<const std::vector<std::string>> machine = machine_;
  if (OnBeforeClientConnect) OnBeforeClientConnect(*this, connection, client);
  // The connect may block for minutes (an unreachable host, a slow name
  // lookup). From here on this step touches only the connection's own
  // objects, so the mapper may be destroyed meanwhile.
  connection.ReleaseServer();
  // Ending the peers closes the client from the moment its socket exists,
  // which aborts a connect in progress; and a local client that leaves
  // while the remote does not answer ends the connect as failed.
  connection.SetCompanion(&client);
  client.ConnectWatch = &connection.Connection().Binding();
  try {
    client.ConnectToHost();
  } catch (const EIdSocketError& e) {
    record.ConnectFailure = e.what();  // for OnDisconnect, which runs next
    record.ConnectError = e.ErrorNumber();
    throw;
  } catch (const std::exception& e) {
    record.ConnectFailure = e.what();
    throw;
  }
  // A connection to this machine, on a port a mapper listens on, may come
  // back to that mapper: it is entered among the program's own, so that
  // such a client is refused.
  if (OwnConnections::Shared().Listens(client.Port) &&
      OwnConnections::IsThisMachine(client.Binding().RemoteIP(), *machine)) {
    record.OwnEntry = OwnConnections::Shared().Add(client.Binding().IP(), client.Binding().Port());
  }
  // The accepted socket has it from its listening socket.
  if (keepAliveIdle > 0) client.Binding().SetKeepAlive(keepAliveIdle);
}

// The accepted sockets inherit these from their listening socket, which
// saves setting them on each connection. Urgent bytes travel in their place
// in the stream (see ConnectStep). A peer that vanishes without a word
// (power lost, a network gone) would otherwise hold its thread and both
// sockets for good.
void TIdMappedPortTCP::PrepareListeningSocket(TIdSocketHandle& binding) {
  const std::int32_t on = 1;
  binding.SetOption(kLevelSocket, kOptionOobInline, &on, sizeof on);
  if (KeepAliveIdle > 0) binding.SetKeepAlive(KeepAliveIdle);
}

// The whole relay, in one step; the peer thread then ends the connection
// as its end requires, unless a loop took the connection over.
bool TIdMappedPortTCP::ExecuteStep(std::unique_ptr<ServedConnection>& connection) {
  connection->ReleaseServer();  // the relay waits without a time limit
  std::unique_ptr<RelayedConnection> relay = RelayedConnection::Start(*GlobalStack(), connection);
  if (!relay) return true;
  // Hooks may take their time: a relay with any never goes to a loop.
  if (relay->Hooked()) {
    relay->RelayHereToTheEnd();
    return true;
  }
  if (relay->RelayWhileTalking()) return true;
  RelayedConnection::PassToALoop(std::move(relay), connection);
  return true;
}

}  // namespace kestro
