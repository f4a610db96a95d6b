#pragma once
// The execute step of a peer that echoes: what one read brings is written
// back.

#include <string>

#include "net/server/peer_thread.h"

namespace kestro::test_support {

inline void EchoChunk(ServedConnection& served) {
  TIdTCPServerConnection& connection = served.Connection();
  const std::string chunk = connection.ReadAvailable();
  if (!chunk.empty()) connection.WriteText(chunk);
}

}  // namespace kestro::test_support
