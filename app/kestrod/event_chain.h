#pragma once
// Several handlers on one server event: the connection log and the counters
// both follow every connection of a mapper.

#include <utility>

#include "net/server/tcp_server.h"

namespace kestro {

// Adds `handler` to `event`, to run after the handlers it has.
inline void AddHandler(TIdServerThreadEvent& event, TIdServerThreadEvent handler) {
  if (!event) {
    event = std::move(handler);
    return;
  }
  event = [first = std::move(event), then = std::move(handler)](TIdPeerThread& thread) {
    first(thread);
    then(thread);
  };
}

}  // namespace kestro
