#include "net/conn/tcp_client.h"

#include "net/stack/exceptions.h"
#include "net/stack/global_stack.h"

namespace kestro {

TIdTCPClient::TIdTCPClient(Component* owner) : TIdTCPConnection(owner) {}

void TIdTCPClient::NotifyConnected() {
  if (OnConnected) OnConnected(*this);
}

void TIdTCPClient::ConnectToHost() {
  if (Binding().Allocated()) throw EIdAlreadyConnected();
  if (socksInfo_.Version != TSocksVersion::svNoSocks) {
    // Proxy negotiation is not built. Refusing before any socket exists
    // guarantees nothing is sent to a host the user did not ask for.
    throw EIdSocksError("Connections through a SOCKS proxy are not supported.");
  }
  ResetForConnect();
  Binding().OpenSocket(kSocketTypeStream, 0);
  TIdStack& stack = *GlobalStack();
  try {
    Binding().SetIP(BoundIP);
    // The local port is left for the connect to choose: a port picked at
    // bind time cannot be one that an old connection still holds in
    // TIME_WAIT, so under a steady stream of short connections the bind
    // alone would run out of ports. Where the system lacks the option, the
    // bind picks the port as before.
    const std::int32_t on = 1;
    stack.SockSetOption(Binding().SocketHandle(), kLevelIp, kOptionBindAddressNoPort, &on,
                        sizeof on);
    Binding().BindLocal();
    if (!stack.IsDottedIP(Host)) ReportStatus(TIdStatus::stResolving, {Host});
    const std::string address = stack.HostToIP(Host);
    Binding().SetRemote(address, Port);
    if (!UseNagle) {
      Binding().SetOption(kLevelTcp, kOptionNoDelay, &on, sizeof on);
    }
    if (UrgentInline) Binding().SetOption(kLevelSocket, kOptionOobInline, &on, sizeof on);
    ReportStatus(TIdStatus::stConnecting, {Binding().RemoteIP()});
    const int timeout = ConnectTimeout > 0 ? ConnectTimeout : -1;
    stack.CheckResult(
        ConnectWatch != nullptr || timeout >= 0
            ? Binding().ConnectToRemoteWatching(kAddressFamilyInet, ConnectWatch, timeout)
            : Binding().ConnectToRemote(kAddressFamilyInet));
  } catch (...) {
    try {
      CloseConnection();
    } catch (...) {
      // The first failure is the one to report; a second one from the
      // clean-up (a status handler that throws) is dropped on purpose.
    }
    throw;
  }
  // An intercept would be told of the connection here; none is ever attached.
  ReportStatus(TIdStatus::stConnected, {Binding().RemoteIP()});
  NotifyConnected();
}

std::string TIdTCPClient::ConnectAndReadAll() {
  ConnectToHost();
  struct CloseAtEnd {
    TIdTCPClient& client;
    ~CloseAtEnd() {
      try {
        client.CloseConnection();
      } catch (...) {
        // Closing after the read reports through handlers; a handler's
        // failure must not replace the read's own result or failure.
      }
    }
  } closeAtEnd{*this};
  return ReadUntilClosed();
}

}  // namespace kestro
