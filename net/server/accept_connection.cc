#include "net/server/accept_connection.h"

#include <memory>
#include <string>

#include "net/server/server_connection.h"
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

}  // namespace

AcceptStatus AcceptConnection(TIdTCPServer& server, TIdSocket listening,
                              TIdTCPServerConnection*& connection) {
  connection = nullptr;
  TIdStack& stack = *GlobalStack();
  // The place is taken before the accept, so a client beyond the limit is
  // left in the queue rather than accepted and closed.
  std::unique_ptr<ConnectionGate::Place> place;
  if (server.Gate) {
    place = server.Gate->TryTake();
    if (!place) return AcceptStatus::kNoPlace;
  }
  std::string remoteIP;
  int remotePort = 0;
  const TIdSocket accepted = stack.SockAccept(listening, remoteIP, remotePort);
  if (accepted == kSocketError) {
    const int error = stack.LastErrorNumber();
    if (error == kErrWouldBlock) return AcceptStatus::kEmpty;
    if (ListeningSocketIsGone(error)) stack.RaiseError(error);
    // Any other failure may leave the connection queued (descriptors ran
    // out, a security module refused it): trying again without a pause
    // would spin.
    return AcceptStatus::kFailed;
  }
  // The connection object is made only for a connection that was accepted:
  // the last accept of every burst finds the queue empty.
  TIdTCPServerConnection* made = nullptr;
  try {
    made = new TIdTCPServerConnection(&server);
  } catch (...) {
    stack.SockClose(accepted);
    throw;
  }
  made->Binding().TakeAccepted(accepted, std::move(remoteIP), remotePort);
  if (place) {
    place->Keep();
    made->GatePlace = std::move(place);
  }
  if (TIdServerIntercept* intercept = server.Intercept()) {
    try {
      made->SetIntercept(intercept->Accept(made->Binding()));
      made->SetInterceptEnabled(true);
    } catch (...) {
      // An intercept that refuses the connection drops it, quietly.
      delete made;
      return AcceptStatus::kRefused;
    }
  }
  connection = made;
  return AcceptStatus::kAccepted;
}

}  // namespace kestro
