#pragma once
// RelayLoop: relaying one connection's two sockets to the end, for the
// thread that made the connection.
//
// Its first exchanges are served by that thread itself; a connection that
// goes on past them is handed to one of the loop threads (one per core,
// shared by every mapper), which serve all ready sockets from one wait each
// while the connection's thread waits. A connection whose bytes a hook must
// see, or one no loop can take, is served by its own thread to the end:
// hooks may take their time, and a loop must never wait for one connection.
// Either way the same session moves the bytes (see relay_session.h).
//
// Thread safe: any number of threads may relay at once.

#include <string_view>

#include "net/conn/relay_flow.h"
#include "net/conn/relay_session.h"

namespace kestro {

class SocketDescriptor;
class TIdStack;

class RelayLoop {
 public:
  // Relays between two connected sockets, which it makes non-blocking,
  // until one side ends or fails. The early bytes, taken from one side
  // before, are written first; the hooks see the bytes each way. The
  // caller keeps both descriptors open for the call; shutting either socket
  // down from another thread ends the relay at once.
  static RelayResult Relay(TIdStack& stack, const SocketDescriptor& local,
                           const SocketDescriptor& remote, std::string_view localEarly,
                           std::string_view remoteEarly, FlowHooks toRemote = {},
                           FlowHooks toLocal = {});
};

}  // namespace kestro
