#include "engine/datagram_mapper.h"

#include <vector>

#include "engine/own_connections.h"
#include "net/stack/datagram_socket.h"
#include "net/stack/global_stack.h"
#include "net/stack/sockets_ops.h"
#include "platform/exception.h"

namespace kestro {

namespace {

[[noreturn]] void Fail(const RowSettings& row, const std::string& why) {
  throw Exception("UDP mapping " + std::to_string(row.LocalPort) + " not started: " + why);
}

std::string ErrorText(int error) {
  return GlobalStack()->ErrorMessage(error);
}

}  // namespace

void DatagramMapper::Start() {
  Stop();
  std::vector<sockops::SocketAddress> remotes;
  if (sockops::LookupAddresses(Row.MappedHost, remotes) != 0) {
    Fail(Row, "cannot find " + Row.MappedHost + ": " + ErrorText(sockops::LastError()));
  }
  DatagramRelay::Settings settings;
  settings.remote = remotes.front();
  settings.remote.SetPort(Row.MappedPort);
  settings.idleTimeoutMs = IdleTimeout * 1000;
  settings.maxSessions = MaxSessions;
  settings.proxyHeader = ProxyHeader;
  settings.budget = Budget;
  // A remote on this machine may be one of the program's own UDP ports, by
  // a way the table's check does not see.
  if (OwnConnections::IsThisMachine(settings.remote.IPText(), OwnConnections::MachineAddresses())) {
    settings.remoteIs = RemoteIs::kThisMachine;
  }
  // A local host keeps the mapping on that address, as for TCP: a name on
  // its first address.
  const std::string localIP = Row.LocalHost.empty() ? "" : GlobalStack()->HostToIP(Row.LocalHost);
  DatagramSocket listener;
  if (const int error = DatagramSocket::Listen(localIP, Row.LocalPort, listener); error != 0) {
    Fail(Row, ErrorText(error));
  }
  const int bound = listener.LocalPort();
  int error = 0;
  std::unique_ptr<DatagramRelay> relay =
      DatagramRelay::Make(std::move(listener), settings, Counters, Admission, error);
  if (!relay) Fail(Row, ErrorText(error));
  running_ = DatagramRelay::Start(relay);
  if (!running_) Fail(Row, "no relay loop can be started (out of threads or descriptors)");
  boundPort_ = bound;
}

}  // namespace kestro
