#include "net/server/accept_connection.h"

#include <memory>
#include <string>
#include <utility>

#include "net/server/tcp_server.h"
#include "net/stack/error_numbers.h"
#include "net/stack/global_stack.h"

namespace kestro {

namespace {

// Accept failures that mean the listening socket itself is gone or unusable.
// Every other failure concerns the one connection being accepted (it was
// reset before we took it, the system ran short for a moment, ...), and the
// port goes on being served.
bool ListeningSocketIsGone(int errorNumber) {
  switch (errorNumber) {
    case kErrBadFile:
    case kErrNotSocket:
    case kErrInvalid:
    case kErrFault:
    case kErrOpNotSupported:
      return true;
    default:
      return false;
  }
}

// An accepted socket until its connection object takes it; closed if it
// never does (refused, or no memory for the object). Nothing was read or
// written on it, so a failed close has nothing to tell that the refusal or
// the failure does not.
class AcceptedSocket {
 public:
  explicit AcceptedSocket(TIdSocket socket) : socket_(socket) {}
  ~AcceptedSocket() {
    if (socket_ != kInvalidSocket) GlobalStack()->SockClose(socket_);
  }
  AcceptedSocket(const AcceptedSocket&) = delete;
  AcceptedSocket& operator=(const AcceptedSocket&) = delete;

  TIdSocket Release() { return std::exchange(socket_, kInvalidSocket); }

 private:
  TIdSocket socket_;
};

}  // namespace

Accepted AcceptConnection(TIdTCPServer& server, TIdSocket listening) {
  TIdStack& stack = *GlobalStack();
  // The place is taken before the accept, so a client beyond the limit is
  // left in the queue rather than accepted and closed.
  std::unique_ptr<ConnectionGate::Place> place;
  if (server.Gate) {
    place = server.Gate->TryTake();
    if (!place) return {AcceptStatus::kNoPlace, nullptr};
  }
  std::string remoteIP;
  int remotePort = 0;
  const AcceptAs mode = server.AcceptsNonBlocking() ? AcceptAs::kNonBlocking : AcceptAs::kBlocking;
  const TIdSocket accepted = mode == AcceptAs::kNonBlocking
                                 ? stack.SockAcceptNonBlocking(listening, remoteIP, remotePort)
                                 : stack.SockAccept(listening, remoteIP, remotePort);
  if (accepted == kSocketError) {
    const int error = stack.LastErrorNumber();
    if (error == kErrWouldBlock) return {AcceptStatus::kEmpty, nullptr};
    if (ListeningSocketIsGone(error)) stack.RaiseError(error);
    // Any other failure may leave the connection queued (descriptors ran
    // out, a security module refused it): trying again without a pause
    // would spin.
    return {AcceptStatus::kFailed, nullptr};
  }
  AcceptedSocket socket(accepted);
  if (server.FromThisProgram(remoteIP, remotePort)) {
    if (server.OnLoop) server.OnLoop(remoteIP, remotePort);
    return {AcceptStatus::kRefused, nullptr};
  }
  if (server.Admission && server.Admission->Admit(remoteIP, remotePort) != Admission::kAdmit) {
    // Its reserved place goes back with `place`, never having counted as
    // held.
    return {AcceptStatus::kRefused, nullptr};
  }
  // The connection object is made only for a connection that was accepted:
  // the last accept of every burst finds the queue empty.
  auto connection = std::make_unique<TIdTCPServerConnection>(&server);
  connection->Binding().TakeAccepted(socket.Release(), std::move(remoteIP), remotePort, mode);
  if (place) {
    // From here on the place counts as held by a connection, not only
    // reserved for an accept.
    place->Keep();
    connection->GatePlace = std::move(place);
  }
  if (TIdServerIntercept* intercept = server.Intercept()) {
    try {
      connection->SetIntercept(intercept->Accept(connection->Binding()));
      connection->SetInterceptEnabled(true);
    } catch (...) {
      // An intercept that refuses the connection drops it, quietly.
      return {AcceptStatus::kRefused, nullptr};
    }
  }
  return {AcceptStatus::kAccepted, std::move(connection)};
}

}  // namespace kestro
