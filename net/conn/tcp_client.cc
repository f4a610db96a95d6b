#include "net/conn/tcp_client.h"

#include <chrono>

#include "net/stack/error_numbers.h"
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
  Binding().SetIP(BoundIP);  // the first socket is of BoundIP's family
  Binding().OpenSocket(SocketType(), 0);
  TIdStack& stack = *GlobalStack();
  try {
    BindForConnect();
    if (!stack.IsIP(Host)) ReportStatus(TIdStatus::stResolving, {Host});
    ConnectToAddresses(stack.HostToIPs(Host));
  } catch (...) {
    try {
      CloseConnection();
    } catch (...) {
      // The first failure is the one to report; a second one from the
      // clean-up (a status handler that throws) is dropped on purpose.
    }
    throw;
  }
  ReportStatus(TIdStatus::stConnected, {Binding().RemoteIP()});
  NotifyConnected();
}

int TIdTCPClient::SocketType() const {
  return NonBlocking ? kSocketTypeStream | kSocketNonBlocking : kSocketTypeStream;
}

void TIdTCPClient::BindForConnect() {
  Binding().SetIP(BoundIP);
  // Without a local address there is nothing to bind: the connect picks
  // the address and the port, as the bind below would leave it to.
  if (BoundIP.empty()) return;
  // The local port is left for the connect to choose: a port picked at
  // bind time cannot be one that an old connection still holds in
  // TIME_WAIT, so under a steady stream of short connections the bind
  // alone would run out of ports. Where the system lacks the option, the
  // bind picks the port as before.
  const std::int32_t on = 1;
  GlobalStack()->SockSetOption(Binding().SocketHandle(), kLevelIp, kOptionBindAddressNoPort, &on,
                               sizeof on);
  Binding().BindLocal();
}

// One socket per try: after a failed connect a socket is not to be used
// again, and an address of the other family needs a socket of its own.
// Every try waits with the same watch, and a close from another thread
// (the connection being ended) ends the whole connect, not just one try.
void TIdTCPClient::ConnectToAddresses(const std::vector<std::string>& addresses) {
  TIdStack& stack = *GlobalStack();
  // The time-out covers all tries together.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ConnectTimeout);
  int firstError = 0;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string& address = addresses[i];
    const int family = stack.FamilyOf(address);
    int error = 0;
    if (i > 0 || family != Binding().Family()) {
      try {
        if (!Binding().ReplaceSocket(family, SocketType())) stack.RaiseError(kErrConnAborted);
        BindForConnect();
      } catch (const EIdSocketError& e) {
        if (e.ErrorNumber() == kErrConnAborted) throw;
        error = e.ErrorNumber();
      } catch (const EIdException&) {
        // No socket of this family (a machine without IPv6): the number
        // of the failed call says why.
        error = stack.LastErrorNumber();
      }
    }
    if (error == 0) {
      Binding().SetRemote(address, Port);
      const std::int32_t on = 1;
      if (!UseNagle) Binding().SetOption(kLevelTcp, kOptionNoDelay, &on, sizeof on);
      if (UrgentInline) Binding().SetOption(kLevelSocket, kOptionOobInline, &on, sizeof on);
      ReportStatus(TIdStatus::stConnecting, {Binding().RemoteIP()});
      int timeout = -1;
      if (ConnectTimeout > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) stack.RaiseError(kErrTimedOut);
        timeout = static_cast<int>(left.count());
      }
      const int result =
          ConnectWatch != nullptr || timeout >= 0 || NonBlocking
              ? Binding().ConnectToRemoteWatching(family, ConnectWatch, timeout, NonBlocking)
              : Binding().ConnectToRemote(family);
      if (result != kSocketError) return;
      error = stack.LastErrorNumber();
      // The client left, or the connection is being ended: no further try.
      // Neither after the time-out, when the time is up; a time-out of the
      // system's own leaves the next address to try.
      if (error == kErrConnAborted) stack.RaiseError(error);
      if (error == kErrTimedOut && ConnectTimeout > 0 && Clock::now() >= deadline) {
        stack.RaiseError(error);
      }
    }
    if (firstError == 0) firstError = error;
  }
  // The failure of the first address is the one reported: with IPv4 first,
  // that is what a name with one IPv4 address always reported.
  stack.RaiseError(firstError != 0 ? firstError : kErrHostNotFound);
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
