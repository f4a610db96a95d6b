#pragma once
// RelayLoops: the relay loops of the program (one per core, shared by every
// mapper), and the choice of the loop that takes a connection.
//
// A connection's first exchanges are served by the thread that made it (see
// relay_here.h); one that goes on past them is handed to a loop, which
// serves all ready sockets from one wait. A connection whose bytes a hook
// must see, or one no loop can take, is served by a thread to the end:
// hooks may take their time, and a loop must never wait for one connection.
// Either way the same session moves the bytes (see relay_session.h).
//
// Thread safe: any number of threads may relay at once.

#include <memory>
#include <string_view>

#include "net/conn/loop_work.h"
#include "net/conn/relay_flow.h"
#include "net/conn/relay_job.h"
#include "net/conn/relay_session.h"

namespace kestro {

class SocketDescriptor;
class TIdStack;

class RelayLoops {
 public:
  // Gives `job` to a loop: null when one took it, and gives it back through
  // RelayJob::GiveBack once it is done with it; the job itself when no loop
  // could take it, for the caller to serve.
  static std::unique_ptr<RelayJob> HandOver(std::unique_ptr<RelayJob> job);
  // The same for other work (loop_work.h).
  static std::unique_ptr<LoopWork> HandOver(std::unique_ptr<LoopWork> work);

  // Relays between two connected sockets, which it makes non-blocking,
  // until one side ends or fails, and waits meanwhile: first here, then in
  // a loop. The early bytes, taken from one side before, are written first;
  // the hooks see the bytes each way. The caller keeps both descriptors
  // open for the call; shutting either socket down from another thread ends
  // the relay at once.
  static RelayResult Relay(TIdStack& stack, const SocketDescriptor& local,
                           const SocketDescriptor& remote, std::string_view localEarly,
                           std::string_view remoteEarly, FlowHooks toRemote = {},
                           FlowHooks toLocal = {});
};

}  // namespace kestro
