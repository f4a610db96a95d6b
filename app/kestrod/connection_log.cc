/*
 * Writes the log lines of each connection a mapper accepts: accepted, connected or connect failed,
 * and closed with its byte totals and duration. The handlers set on the mapper share one
 * `MapperLog`, whose table leads from a peer thread to its connection. Accepting adds the entry,
 * the step before the outgoing connect looks it up, and disconnecting takes it out. The mutex
 * guards that table alone; lines are written after it is released.
 */
#include "app/kestrod/connection_log.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "app/kestrod/byte_count.h"
#include "app/kestrod/message_line.h"
#include "engine/mapped_port.h"
#include "engine/mapped_port_data.h"
#include "net/stack/endpoint_text.h"

namespace kestro {

namespace {

using Clock = std::chrono::steady_clock;

// One accepted connection. Touched only by the peer thread that serves it.
struct Connection {
  std::string name;  // "CLIENT on MAPPING"
  Clock::time_point accepted;
  std::shared_ptr<ByteCount> bytes = std::make_shared<ByteCount>();
};

// The log of one mapper, held by the mapper's handlers. A peer thread that
// outlives the mapper (in a long connect) keeps what it logs itself.
struct MapperLog {
  std::string remote;  // "HOST:PORT"
  LogLineWriter write;
  std::mutex lock;
  std::unordered_map<const TIdPeerThread*, std::shared_ptr<Connection>> open;  // under lock

  // Returns a shared pointer, so the connection stays usable after the lock is released, even if
  // its entry is taken out meanwhile.
  std::shared_ptr<Connection> Find(const TIdPeerThread& thread) {
    std::lock_guard guard(lock);
    const auto found = open.find(&thread);
    return found == open.end() ? nullptr : found->second;
  }
  // Finding and erasing under one lock means a connection is closed in the log once: a second call
  // for the same thread gets null. It also keeps the table from holding the address of a thread
  // that is gone.
  std::shared_ptr<Connection> Take(const TIdPeerThread& thread) {
    std::lock_guard guard(lock);
    const auto found = open.find(&thread);
    if (found == open.end()) return nullptr;
    std::shared_ptr<Connection> connection = std::move(found->second);
    open.erase(found);
    return connection;
  }
};

void Accepted(MapperLog& log, TIdPeerThread& thread) {
  TIdTCPServerConnection& peer = *thread.PeerConnection();
  auto connection = std::make_shared<Connection>();
  connection->name = EndpointText(peer.Binding().RemoteIP(), peer.Binding().RemotePort()) + " on " +
                     std::to_string(peer.Binding().Port()) + " -> " + log.remote;
  // A steady clock, so that setting the system time does not distort the duration logged at the
  // end.
  connection->accepted = Clock::now();
  StartByteCount(peer, connection->bytes);
  {
    std::lock_guard guard(log.lock);
    log.open[&thread] = connection;
  }
  log.write("accepted: " + connection->name);
}

void Connecting(const std::shared_ptr<MapperLog>& log, TIdPeerThread& thread,
                TIdTCPClient& client) {
  const std::shared_ptr<Connection> connection = log->Find(thread);
  if (!connection) return;
  // Fires on the peer thread after the mapper has let go of it, so the
  // handler holds what it needs itself.
  client.OnConnected = [write = log->write, connection](TIdTCPClient&) {
    write("connected: " + connection->name);
  };
}

void Ended(MapperLog& log, TIdPeerThread& thread) {
  const std::shared_ptr<Connection> connection = log.Take(thread);
  if (!connection) return;
  // The failure is read from the data attached to the thread and logged before the closing line;
  // an empty text means there is none to report.
  if (auto* data = dynamic_cast<TIdMappedPortTCPData*>(thread.Attachment.get())) {
    if (!data->ConnectFailure.empty()) {
      log.write("connect failed: " + connection->name + ": " + MessageLine(data->ConnectFailure));
    }
  }
  const TIdTCPConnection& peer = *thread.PeerConnection();
  const double seconds = std::chrono::duration<double>(Clock::now() - connection->accepted).count();
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.3f s", seconds);
  // Read and write are seen from the peer connection, so read bytes came from the client. Each
  // total adds the folded part to the running count: 1073741824 folded and 10 since then give
  // 1073741834.
  log.write("closed: " + connection->name + ": " +
            std::to_string(connection->bytes->Total(peer, TWorkMode::wkRead)) +
            " bytes from the client, " +
            std::to_string(connection->bytes->Total(peer, TWorkMode::wkWrite)) +
            " bytes to the client, " + duration);
}

}  // namespace

void AttachConnectionLog(TIdMappedPortTCP& mapper, LogLineWriter write) {
  auto log = std::make_shared<MapperLog>();
  log->remote = EndpointText(mapper.MappedHost, mapper.MappedPort);
  log->write = std::move(write);
  // Each handler holds the log by shared pointer, so it lives as long as any of them does. These
  // assignments replace handlers set on the mapper earlier.
  mapper.OnConnect = [log](TIdPeerThread& thread) { Accepted(*log, thread); };
  mapper.OnBeforeClientConnect = [log](Component&, TIdPeerThread& thread, TIdTCPClient& client) {
    Connecting(log, thread, client);
  };
  mapper.OnDisconnect = [log](TIdPeerThread& thread) { Ended(*log, thread); };
}

}  // namespace kestro
