#pragma once
// RelayLoop: the threads that move the bytes of every relayed connection.
//
// A connection's own thread makes the connection and ends it, but between
// the two it only waits: the loop threads (one per core, shared by every
// mapper) serve all ready sockets from one epoll wait each, so a message
// costs a receive and a send and wakes no thread of its own. A connection
// stays on the loop thread that took it, which alone touches its state.
//
// Thread safe: any number of threads may relay through the loop at once.

#include <cstdint>
#include <string_view>

namespace kestro {

class SocketDescriptor;
class TIdStack;

struct RelayResult {
  // Which side ended the relay: its end of data, after everything read from
  // either side had been written; or a failure on either side.
  enum class End { kLocal, kRemote, kFailed };
  End end = End::kFailed;
  int failure = 0;  // the error number, with kFailed
  std::int64_t fromLocal = 0;
  std::int64_t toRemote = 0;
  std::int64_t fromRemote = 0;
  std::int64_t toLocal = 0;
};

class RelayLoop {
 public:
  // Relays between two connected sockets, which it makes non-blocking,
  // until one side ends or fails; the calling thread waits meanwhile. The
  // early bytes, taken from one side before, are written first. The caller
  // keeps both descriptors open for the call; shutting either socket down
  // from another thread ends the relay at once. False, with nothing done
  // and both sockets blocking, where the loop cannot run (no epoll): the
  // caller relays by itself.
  static bool Relay(TIdStack& stack, const SocketDescriptor& local, const SocketDescriptor& remote,
                    std::string_view localEarly, std::string_view remoteEarly, RelayResult& result);
};

}  // namespace kestro
