#include "engine/mapped_port.h"

#include <exception>
#include <memory>

#include "engine/mapped_port_data.h"
#include "net/stack/global_stack.h"

namespace kestro {

namespace {

// Passes on what has arrived on `from`, which the pass's wait has just
// reported readable, to `to`: inside the system where it can (splice), else
// read into `from`'s input buffer and written from there. The bytes count
// as taken from `from` even when the write fails, as a read that hands them
// out would.
void Forward(TIdTCPConnection& from, TIdTCPConnection& to) {
  if (from.SpliceReadableTo(to)) return;
  const std::string_view chunk = from.PeekReadable();
  struct DropAfterwards {
    TIdTCPConnection& from;
    std::int32_t count;
    ~DropAfterwards() {
      try {
        from.DropFromBuffer(count);
      } catch (...) {
        // Dropping exactly what is buffered cannot fail; a work handler's
        // failure must not replace the write's own outcome.
      }
    }
  } drop{from, static_cast<std::int32_t>(chunk.size())};
  to.WriteText(chunk);
}

// One relay pass. It uses only the peer thread's own objects, never the
// mapper, so a mapper destroyed meanwhile is no concern of it.
void RelayPass(TIdPeerThread& thread) {
  auto& data = static_cast<TIdMappedPortTCPData&>(*thread.Attachment);
  TIdTCPConnection& local = *thread.PeerConnection();
  TIdTCPClient& remote = *data.RemoteClient;
  try {
    data.WaitList.Clear();
    data.WaitList.Add(local.Binding());
    data.WaitList.Add(remote.Binding());
    if (GlobalStack()->SockSelect(&data.WaitList, nullptr, nullptr, InfiniteWait) > 0) {
      if (data.WaitList.Contains(local.Binding())) Forward(local, remote);
      if (data.WaitList.Contains(remote.Binding())) Forward(remote, local);
    }
  } catch (...) {
    if (!remote.IsConnected()) local.CloseConnection();
    throw;
  }
  if (!remote.IsConnected()) local.CloseConnection();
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
  } catch (const std::exception& e) {
    record.ConnectFailure = e.what();  // for OnDisconnect, which runs next
    throw;
  }
  // A peer that vanishes without a word (power lost, a network gone) would
  // otherwise hold this thread and both sockets for good.
  if (keepAliveIdle > 0) {
    thread.PeerConnection()->Binding().SetKeepAlive(keepAliveIdle);
    client.Binding().SetKeepAlive(keepAliveIdle);
  }
}

bool TIdMappedPortTCP::ExecuteStep(TIdPeerThread& thread) {
  thread.ReleaseServer();  // the relay waits without a time limit
  RelayPass(thread);
  return true;
}

}  // namespace kestro
