#pragma once
// DatagramMapper: the UDP side of one mapping row or range port: a socket
// on the row's local address and port, and a relay (net/conn/
// datagram_relay.h) to the row's remote host and port, served by a relay
// loop. It holds no thread; Stop ends the relay with all its sessions.
//
// Owned by the component that made it (the component model's owner rule);
// its properties are written by the owning thread before Start.

#include <memory>
#include <string>

#include "engine/mapping_controller.h"
#include "net/conn/datagram_admission.h"
#include "net/conn/datagram_counters.h"
#include "net/conn/datagram_relay.h"
#include "net/conn/proxy_header.h"
#include "net/conn/session_budget.h"
#include "net/stack/global_stack.h"
#include "platform/component.h"

namespace kestro {

constexpr int DatagramMapperTag = 5001;

class DatagramMapper final : public Component {
 public:
  explicit DatagramMapper(Component* owner) : Component(owner) { SetTag(DatagramMapperTag); }
  ~DatagramMapper() override { Stop(); }

  RowSettings Row;                                       // the local and remote sides
  int IdleTimeout = DatagramRelay::kDefaultIdleTimeout;  // s
  std::size_t MaxSessions = DatagramRelay::kDefaultMaxSessions;
  ProxyVersion ProxyHeader = ProxyVersion::kNone;  // kV2 or none
  std::shared_ptr<DatagramAdmission> Admission;    // null: every client
  std::shared_ptr<DatagramCounters> Counters = std::make_shared<DatagramCounters>();
  std::shared_ptr<SessionBudget> Budget;  // the program's bound over all mappings; null for none

  // Binds the local side and starts relaying; raises Exception, with the
  // message for the user, when it cannot. The remote host is looked up here,
  // once: a name stands for the address it had at the start or reload.
  void Start();
  // Ends the relay and its sessions; idempotent.
  void Stop() { running_.reset(); }
  bool Active() const { return running_ != nullptr; }
  // The port it listens on: the system's pick for a local port of 0.
  int BoundPort() const { return boundPort_; }

 private:
  // The socket stack its lookups and messages use, held like any network
  // component's.
  ScopedStackUse stackUse_;
  std::unique_ptr<DatagramRelay::Running> running_;
  int boundPort_ = 0;
};

}  // namespace kestro
