#include "engine/relayed_connection.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "net/conn/proxy_header.h"
#include "net/conn/relay_here.h"
#include "net/conn/relay_loops.h"

namespace kestro {

namespace {

void CountWorkOf(TIdTCPConnection& connection, TWorkMode mode, std::int64_t bytes) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int32_t>::max();
  for (; bytes > 0; bytes -= kMost) {
    connection.CountWork(mode, static_cast<std::int32_t>(std::min(bytes, kMost)));
  }
}

// What must see or change the bytes going from `from` to `to`.
FlowHooks HooksBetween(const TIdTCPConnection& from, const TIdTCPConnection& to) {
  return {from.ASCIIFilter, from.ActiveIntercept(), to.ActiveIntercept()};
}

TIdMappedPortTCPData& RecordOf(ServedConnection& connection) {
  return static_cast<TIdMappedPortTCPData&>(*connection.Attachment);
}

// The header and the buffered bytes as one, so that the remote gets both in
// one write, the header first.
std::string HeaderThenBuffered(const std::string& header, std::string_view buffered) {
  if (header.empty()) return {};
  std::string early;
  early.reserve(header.size() + buffered.size());
  early += header;
  early += buffered;
  return early;
}

// The PROXY header for the accepted socket's two ends; nullopt when it
// cannot be made. The local end is the one the client connected to, which
// on a wildcard listener only the accepted socket knows.
std::optional<std::string> HeaderFor(ProxyVersion version, const TIdSocketHandle& accepted) {
  if (version == ProxyVersion::kNone) return std::string();
  const std::string clientIP = accepted.RemoteIP();
  const std::string localIP = accepted.IP();
  return BuildProxyHeader(version, {clientIP, accepted.RemotePort(), localIP, accepted.Port()});
}

}  // namespace

RelayedConnection::RelayedConnection(TIdStack& stack, ServedConnection& connection,
                                     SocketLease local, SocketLease remote, std::string header)
    : connection_(connection),
      record_(RecordOf(connection)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      localEarly_(HeaderThenBuffered(header, connection.Connection().InputBuffer().View())),
      headerSize_(static_cast<std::int64_t>(header.size())),
      session_(stack, local_->Fd(), remote_->Fd(),
               header.empty() ? connection.Connection().InputBuffer().View()
                              : std::string_view(localEarly_),
               record_.RemoteClient->InputBuffer().View(),
               HooksBetween(connection.Connection(), *record_.RemoteClient),
               HooksBetween(*record_.RemoteClient, connection.Connection())),
      hooked_(HooksBetween(connection.Connection(), *record_.RemoteClient).Any() ||
              HooksBetween(*record_.RemoteClient, connection.Connection()).Any()) {}

std::unique_ptr<RelayedConnection> RelayedConnection::Start(
    TIdStack& stack, std::unique_ptr<ServedConnection>& connection) {
  TIdTCPConnection& local = connection->Connection();
  TIdTCPConnection& remote = *RecordOf(*connection).RemoteClient;
  SocketLease localSocket = local.Binding().Lease();
  SocketLease remoteSocket = remote.Binding().Lease();
  // Closed already, by the end of the server or of the connect; or a
  // socket the system will not switch to non-blocking, which no relay can
  // serve.
  if (!localSocket || !remoteSocket || localSocket->SetNonBlocking(true) != 0 ||
      remoteSocket->SetNonBlocking(true) != 0) {
    local.CloseConnection();
    return nullptr;
  }
  TIdMappedPortTCPData& record = RecordOf(*connection);
  std::optional<std::string> header = HeaderFor(record.ProxyHeader, local.Binding());
  if (!header) {
    // Relayed without it, the connection would show the remote the relay
    // as its client: it ends here instead.
    record.RelayFailure = "the PROXY header cannot name the client " + local.Binding().RemoteIP() +
                          " on the local address '" + local.Binding().IP() + "'";
    local.CloseConnection();
    return nullptr;
  }
  return std::unique_ptr<RelayedConnection>(new RelayedConnection(
      stack, *connection, std::move(localSocket), std::move(remoteSocket), std::move(*header)));
}

bool RelayedConnection::RelayWhileTalking() {
  // Most clients speak first, and their first bytes are there by the time
  // the outbound connection is up (the connect's wait watched for them):
  // they are read at once, without a wait first. A client that has sent
  // nothing yet costs the same read that a wait would have cost.
  session_.Reported(RelaySide::kLocal, EPOLLIN);
  if (!ServeHere(session_, ServeUntil::kQuiet)) return false;
  Conclude();
  return true;
}

void RelayedConnection::RelayHereToTheEnd() {
  ServeHere(session_, ServeUntil::kEnd);
  Conclude();
}

void RelayedConnection::PassToALoop(std::unique_ptr<RelayedConnection> relay,
                                    std::unique_ptr<ServedConnection>& connection) {
  relay->owned_ = PassOn(connection);
  std::unique_ptr<RelayJob> back = RelayLoops::HandOver(std::move(relay));
  if (!back) return;  // a loop has it
  // No loop could be had (out of threads or descriptors): this thread
  // relays it to its end and ends it, as the pool would.
  std::unique_ptr<RelayedConnection> here(static_cast<RelayedConnection*>(back.release()));
  here->how_ = LetGo::kServeElsewhere;
  here->Run();
}

void RelayedConnection::Released(std::unique_ptr<RelayJob> self, LetGo how) {
  how_ = how;
  // On the loop's thread: the rest may block, so it goes to the pool.
  WorkPool::Shared().Post(
      std::unique_ptr<PoolWork>(static_cast<RelayedConnection*>(self.release())));
}

// The end of a connection that a loop relayed, on a thread of the pool.
void RelayedConnection::Run() {
  if (how_ == LetGo::kServeElsewhere) ServeHere(session_, ServeUntil::kEnd);
  Conclude();
  // Silent: a failing disconnect handler ends nothing else here, as it ends
  // only its thread where a thread serves the connection to its end.
  EndConnection(std::move(owned_), {});
}

void RelayedConnection::Conclude() {
  const RelayResult result = session_.Result();
  local_ = {};
  remote_ = {};
  TIdTCPConnection& local = connection_.Connection();
  TIdTCPConnection& remote = *record_.RemoteClient;
  // What was buffered went first, and is counted with what the relay read.
  local.InputBuffer().Clear();
  remote.InputBuffer().Clear();
  // The PROXY header went with the early bytes, so the flow counted it
  // as read and, as far as it got, as written; the counts are the
  // client's bytes alone.
  const std::int64_t fromLocal = result.fromLocal - headerSize_;
  const std::int64_t toRemote = std::max<std::int64_t>(0, result.toRemote - headerSize_);
  CountWorkOf(local, TWorkMode::wkRead, fromLocal);
  CountWorkOf(remote, TWorkMode::wkWrite, toRemote);
  CountWorkOf(remote, TWorkMode::wkRead, result.fromRemote);
  CountWorkOf(local, TWorkMode::wkWrite, result.toLocal);
  record_.FromClient = fromLocal;
  record_.ToClient = result.toLocal;
  switch (result.end) {
    case RelayResult::End::kLocal:
      local.EndOfDataSeen();
      break;
    case RelayResult::End::kRemote:
      remote.EndOfDataSeen();
      local.CloseConnection();
      break;
    case RelayResult::End::kFailed:
      // A reset or abort on either side, or the sockets shut down under the
      // relay.
      local.CloseConnection();
      break;
  }
}

}  // namespace kestro
