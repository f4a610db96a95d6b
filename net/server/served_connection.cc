#include "net/server/served_connection.h"

#include "net/server/tcp_server.h"

namespace kestro {

ServedConnection::ServedConnection(std::shared_ptr<PeerList> list,
                                   std::unique_ptr<TIdTCPServerConnection> connection,
                                   TIdThread* thread)
    : list_(std::move(list)), connection_(std::move(connection)) {
  MutexLock lock(list_->Lock());
  thread_ = thread;
}

std::unique_ptr<ServedConnection> ServedConnection::Listed(
    std::shared_ptr<PeerList> list, std::unique_ptr<TIdTCPServerConnection> connection,
    TIdThread* thread) {
  std::unique_ptr<ServedConnection> served(
      new ServedConnection(std::move(list), std::move(connection), thread));
  MutexLock lock(served->list_->Lock());
  served->list_->Add(served.get());  // a failure leaves it unlisted, and it goes
  served->listed_ = true;
  return served;
}

ServedConnection::~ServedConnection() {
  Unlist();
  connection_.reset();  // closes the accepted socket if still open
  Attachment.reset();   // and then the outbound one
}

void ServedConnection::Unlist() {
  MutexLock lock(list_->Lock());
  companion_ = nullptr;
  thread_ = nullptr;
  if (!listed_) return;
  listed_ = false;
  list_->Remove(this);
  // The server gives the connection object up while it surely exists, so
  // this owner alone destroys it; a late connection's was given up by the
  // server already (TIdTCPServer::StopServing).
  if (TIdTCPServer* server = list_->Server()) server->RemoveComponent(connection_.get());
}

void ServedConnection::SetCompanion(TIdTCPConnection* companion) {
  MutexLock lock(list_->Lock());
  companion_ = companion;
}

void ServedConnection::CloseConnections() {
  list_->Lock().AssertHeld();
  connection_->CloseAndNotify();
  if (companion_ != nullptr) companion_->CloseAndNotify();
}

void ServedConnection::ReleaseServer() {
  if (pin_ == nullptr) return;
  ServerPin* pin = pin_;
  pin_ = nullptr;
  pin->Release();
}

ServerStep::ServerStep(ServedConnection& connection)
    : pin_(*connection.List()), connection_(connection) {
  if (pin_.Server() != nullptr) connection_.pin_ = &pin_;
}

ServerStep::~ServerStep() {
  // A step that released its server may have passed the connection on: it
  // is not this step's to touch then.
  if (pin_.Server() != nullptr) connection_.pin_ = nullptr;
}

std::unique_ptr<ServedConnection> PassOn(std::unique_ptr<ServedConnection>& connection) {
  connection->ReleaseServer();
  {
    MutexLock lock(connection->list_->Lock());
    connection->thread_ = nullptr;
  }
  return std::move(connection);
}

std::exception_ptr EndConnection(std::unique_ptr<ServedConnection> connection,
                                 const ThreadRelease& release) {
  // A failing disconnect step must not keep the connection from its end:
  // the clean-up runs, and the failure is the caller's.
  std::exception_ptr failure;
  try {
    const ServerStep step(*connection);
    if (TIdTCPServer* server = step.Server()) server->DisconnectStep(*connection);
  } catch (...) {
    failure = std::current_exception();
  }
  if (release) {
    PeerList& list = *connection->List();
    MutexLock lock(list.Lock());
    release(list, failure ? StepsEnded::kWithFailure : StepsEnded::kCleanly);
  }
  connection.reset();  // leaves the list, then closes both sockets in turn
  return failure;
}

}  // namespace kestro
