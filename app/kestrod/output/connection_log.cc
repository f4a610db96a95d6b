#include "app/kestrod/output/connection_log.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "app/kestrod/output/event_chain.h"
#include "app/kestrod/output/message_line.h"
#include "app/kestrod/output/refusal_line.h"
#include "engine/mapped_port.h"
#include "engine/mapped_port_data.h"
#include "net/stack/endpoint_text.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kestro {

namespace {

using Clock = std::chrono::steady_clock;

// One accepted connection, touched by its handlers only, which run one after
// another.
struct Connection {
  std::string name;  // "CLIENT on MAPPING"
  Clock::time_point accepted;
};

// The log of one mapper, held by the mapper's handlers. A connection that
// outlives the mapper (in a long connect) keeps what it logs itself.
struct MapperLog {
  void Write(const std::string& line) const { lines->Write(Stream::kErr, line); }

  std::string remote;  // "HOST:PORT"
  std::shared_ptr<LineSink> lines;
  Mutex mutex;
  std::unordered_map<const ServedConnection*, std::shared_ptr<Connection>> open GUARDED_BY(mutex);

  std::shared_ptr<Connection> Find(const ServedConnection& served) EXCLUDES(mutex) {
    MutexLock lock(mutex);
    const auto found = open.find(&served);
    return found == open.end() ? nullptr : found->second;
  }
  std::shared_ptr<Connection> Take(const ServedConnection& served) EXCLUDES(mutex) {
    MutexLock lock(mutex);
    const auto found = open.find(&served);
    if (found == open.end()) return nullptr;
    std::shared_ptr<Connection> connection = std::move(found->second);
    open.erase(found);
    return connection;
  }
};

void Accepted(MapperLog& log, ServedConnection& served) {
  TIdTCPServerConnection& peer = served.Connection();
  auto connection = std::make_shared<Connection>();
  connection->name = EndpointText(peer.Binding().RemoteIP(), peer.Binding().RemotePort()) + " on " +
                     std::to_string(peer.Binding().Port()) + " -> " + log.remote;
  connection->accepted = Clock::now();
  {
    MutexLock lock(log.mutex);
    log.open[&served] = connection;
  }
  log.Write("accepted: " + connection->name);
}

void Connecting(const std::shared_ptr<MapperLog>& log, ServedConnection& served,
                TIdTCPClient& client) {
  const std::shared_ptr<Connection> connection = log->Find(served);
  if (!connection) return;
  // Fires after the mapper's step has let go of its mapper, so the handler
  // holds what it needs itself.
  client.OnConnected = [lines = log->lines, connection](TIdTCPClient&) {
    lines->Write(Stream::kErr, "connected: " + connection->name);
  };
}

void Ended(MapperLog& log, ServedConnection& served) {
  const std::shared_ptr<Connection> connection = log.Take(served);
  if (!connection) return;
  // No record: the connection ended before its connect step, with nothing
  // relayed.
  std::int64_t fromClient = 0;
  std::int64_t toClient = 0;
  if (const TIdMappedPortTCPData* data = MappedRecordOf(served)) {
    if (!data->ConnectFailure.empty()) {
      log.Write("connect failed: " + connection->name + ": " + MessageLine(data->ConnectFailure));
    }
    if (!data->RelayFailure.empty()) {
      log.Write("not relayed: " + connection->name + ": " + MessageLine(data->RelayFailure));
    }
    fromClient = data->FromClient;
    toClient = data->ToClient;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - connection->accepted).count();
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.3f s", seconds);
  log.Write("closed: " + connection->name + ": " + std::to_string(fromClient) +
            " bytes from the client, " + std::to_string(toClient) + " bytes to the client, " +
            duration);
}

}  // namespace

void AttachConnectionLog(TIdMappedPortTCP& mapper, std::shared_ptr<LineSink> lines) {
  auto log = std::make_shared<MapperLog>();
  log->remote = EndpointText(mapper.MappedHost, mapper.MappedPort);
  log->lines = std::move(lines);
  AddHandler(mapper.OnConnect,
             TIdServerThreadEvent([log](ServedConnection& served) { Accepted(*log, served); }));
  AddHandler(
      mapper.OnBeforeClientConnect,
      TBeforeClientConnectEvent([log](Component&, ServedConnection& served, TIdTCPClient& client) {
        Connecting(log, served, client);
      }));
  AddHandler(mapper.OnDisconnect,
             TIdServerThreadEvent([log](ServedConnection& served) { Ended(*log, served); }));
  AddHandler(mapper.OnLoop,
             std::function<void(const std::string&, int)>(
                 // While the mapper listens: its bindings hold the port the
                 // system gave it.
                 [log, &mapper](const std::string& ip, int port) {
                   log->Write(RefusalLine(
                       ip, port,
                       std::to_string(mapper.Bindings().BindingAt(0).Port()) + " -> " + log->remote,
                       "the client is this program's own relay (the mappings loop)"));
                 }));
}

void AttachDropLog(TIdMappedPortTCP& mapper, std::shared_ptr<LineSink> lines) {
  const std::string remote = EndpointText(mapper.MappedHost, mapper.MappedPort);
  AddHandler(
      mapper.OnDropped,
      std::function<void(const std::string&, int)>(
          // On the listener's thread, while the mapper listens: its
          // bindings hold the port the system gave it.
          [lines = std::move(lines), remote, &mapper](const std::string& ip, int clientPort) {
            lines->Write(Stream::kErr, "dropped: " + EndpointText(ip, clientPort) + " on " +
                                           std::to_string(mapper.Bindings().BindingAt(0).Port()) +
                                           " -> " + remote +
                                           ": no thread could be had to serve it");
          }));
}

}  // namespace kestro
