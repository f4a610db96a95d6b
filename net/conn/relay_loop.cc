#include "net/conn/relay_loop.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "net/conn/relay_here.h"
#include "net/conn/relay_loop_thread.h"
#include "net/stack/socket_descriptor.h"
#include "net/stack/sockets_ops.h"

namespace kestro {

namespace {

// One loop per core, taken in turn. Never destroyed: connections may be
// relayed while the program ends.
RelayLoopThread& NextLoop() {
  static auto* const loops = [] {
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    auto* made = new std::vector<std::unique_ptr<RelayLoopThread>>;
    for (unsigned i = 0; i < count; ++i) made->push_back(std::make_unique<RelayLoopThread>());
    return made;
  }();
  static std::atomic<unsigned> next{0};
  return *(*loops)[next.fetch_add(1, std::memory_order_relaxed) % loops->size()];
}

}  // namespace

RelayResult RelayLoop::Relay(TIdStack& stack, const SocketDescriptor& local,
                             const SocketDescriptor& remote, std::string_view localEarly,
                             std::string_view remoteEarly, FlowHooks toRemote, FlowHooks toLocal) {
  if (local.SetNonBlocking(true) != 0 || remote.SetNonBlocking(true) != 0) {
    RelayResult failed;
    failed.failure = sockops::LastError();
    return failed;
  }
  RelaySession session(stack, local.Fd(), remote.Fd(), localEarly, remoteEarly, toRemote, toLocal);
  // Hooks may take their time: a connection with any never goes to a loop.
  if (!toRemote.Any() && !toLocal.Any()) {
    if (ServeHere(session, ServeUntil::kQuiet)) return session.Result();
    if (NextLoop().Serve(session) == RelayLoopThread::Outcome::kOver) return session.Result();
  }
  ServeHere(session, ServeUntil::kEnd);
  return session.Result();
}

}  // namespace kestro
