#include "engine/mapped_port.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>

#include "engine/mapped_port_data.h"
#include "net/conn/relay_loop.h"
#include "net/stack/exceptions.h"
#include "net/stack/global_stack.h"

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

// The whole relay; then this thread ends the connection as its end
// requires, and records the bytes each way. The remote socket goes with the
// thread's record.
void Relay(TIdTCPConnection& local, TIdTCPConnection& remote, TIdMappedPortTCPData& record) {
  RelayResult result;
  {
    // Held for the relay only: a socket closed below with no other holder
    // is closed at once.
    const SocketLease localSocket = local.Binding().Lease();
    const SocketLease remoteSocket = remote.Binding().Lease();
    if (!localSocket || !remoteSocket) {
      // Closed already, by the end of the server or of the connect.
      local.CloseConnection();
      return;
    }
    result = RelayLoop::Relay(*GlobalStack(), *localSocket, *remoteSocket,
                              local.InputBuffer().View(), remote.InputBuffer().View(),
                              HooksBetween(local, remote), HooksBetween(remote, local));
  }
  // What was buffered went first, and is counted with what the relay read.
  local.InputBuffer().Clear();
  remote.InputBuffer().Clear();
  CountWorkOf(local, TWorkMode::wkRead, result.fromLocal);
  CountWorkOf(remote, TWorkMode::wkWrite, result.toRemote);
  CountWorkOf(remote, TWorkMode::wkRead, result.fromRemote);
  CountWorkOf(local, TWorkMode::wkWrite, result.toLocal);
  record.FromClient = result.fromLocal;
  record.ToClient = result.toLocal;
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

}  // namespace

TIdMappedPortTCP::TIdMappedPortTCP(Component* owner) : TIdTCPServer(owner) {}

TIdMappedPortTCP::~TIdMappedPortTCP() {
  // Before MappedHost and the event go: no peer step may still read them.
  StopServing();
}

void TIdMappedPortTCP::ConnectStep(TIdPeerThread& thread) {
  TIdTCPServer::ConnectStep(thread);
  auto data = std::make_unique<TIdMappedPortTCPData>();
  TIdMappedPortTCPData& record = *data;
  thread.Attachment = std::move(data);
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
  const int keepAliveIdle = KeepAliveIdle;  // the mapper may go once released
  if (OnBeforeClientConnect) OnBeforeClientConnect(*this, thread, client);
  // The connect may block for minutes (an unreachable host, a slow name
  // lookup). From here on this step touches only the thread's own objects,
  // so the mapper may be destroyed meanwhile.
  thread.ReleaseServer();
  // Ending the peers closes the client from the moment its socket exists,
  // which aborts a connect in progress; and a local client that leaves
  // while the remote does not answer ends the connect as failed.
  thread.SetCompanion(&client);
  client.ConnectWatch = &thread.PeerConnection()->Binding();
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

bool TIdMappedPortTCP::ExecuteStep(TIdPeerThread& thread) {
  thread.ReleaseServer();  // the relay waits without a time limit
  auto& data = static_cast<TIdMappedPortTCPData&>(*thread.Attachment);
  Relay(*thread.PeerConnection(), *data.RemoteClient, data);
  return true;
}

}  // namespace kestro
