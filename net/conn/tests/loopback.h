#pragma once
// Test helpers: a listening socket on 127.0.0.1 and connected pairs made
// through it, with the socket stack held for the fixture's lifetime.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/conn/tcp_client.h"
#include "net/conn/tcp_connection.h"
#include "net/stack/global_stack.h"
#include "net/stack/socket_handle.h"

namespace kestro::testing {

// A listening handle on 127.0.0.1 at a port the system picks.
class Listener {
 public:
  Listener() {
    handle_.OpenSocket();
    handle_.SetIP("127.0.0.1");
    handle_.SetPort(0);
    handle_.BindLocal();
    handle_.StartListening(16);
  }
  int Port() const { return handle_.Port(); }
  TIdSocketHandle& Handle() { return handle_; }

  // Accepts the next waiting connection into a fresh server-side connection.
  std::unique_ptr<TIdTCPConnection> Accept() {
    auto connection = std::make_unique<TIdTCPConnection>(nullptr);
    connection->Binding().AcceptFrom(handle_.SocketHandle());
    return connection;
  }

 private:
  ScopedStackUse stack_;
  TIdSocketHandle handle_;
};

// Records statuses and disconnect notices, from any thread.
struct EventLog {
  std::mutex mutex;
  std::vector<std::pair<TIdStatus, std::string>> statuses;
  int disconnected = 0;

  void Attach(TIdTCPConnection& connection) {
    connection.OnStatus = [this](TIdComponent&, TIdStatus status, const std::string& text) {
      std::lock_guard lock(mutex);
      statuses.emplace_back(status, text);
    };
    connection.OnDisconnected = [this](TIdTCPConnection&) {
      std::lock_guard lock(mutex);
      ++disconnected;
    };
  }
  std::vector<TIdStatus> Kinds() {
    std::lock_guard lock(mutex);
    std::vector<TIdStatus> kinds;
    for (const auto& entry : statuses) kinds.push_back(entry.first);
    return kinds;
  }
};

}  // namespace kestro::testing
