#include "net/conn/relay_loops.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "net/conn/relay_here.h"
#include "net/conn/relay_loop_thread.h"
#include "net/stack/socket_descriptor.h"
#include "net/stack/sockets_ops.h"
#include "platform/mutex.h"

namespace kestro {

namespace {

RelayLoopThread* LoopWithoutBulk(const RelayLoopThread& asking);

// One loop per core. Never destroyed: connections may be relayed while the
// program ends.
const std::vector<std::unique_ptr<RelayLoopThread>>& Loops() {
  static auto* const loops = [] {
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    auto* made = new std::vector<std::unique_ptr<RelayLoopThread>>;
    for (unsigned i = 0; i < count; ++i) {
      made->push_back(std::make_unique<RelayLoopThread>(&LoopWithoutBulk));
    }
    return made;
  }();
  return *loops;
}

// Where a loop's second bulk connection goes: the loop with no bulk
// connection and the fewest others.
RelayLoopThread* LoopWithoutBulk(const RelayLoopThread& asking) {
  RelayLoopThread* best = nullptr;
  for (const auto& loop : Loops()) {
    if (loop.get() == &asking || loop->BulkJobs() != 0) continue;
    if (best == nullptr || loop->Jobs() < best->Jobs()) best = loop.get();
  }
  return best;
}

// The loop with the fewest connections takes the next one. Gathering
// connections that exchange messages in one loop, until it is full, makes a
// busy loop find several ready per wait, and halved the CPU a loop spends
// per message; but connections that are quiet when they are handed over
// and move bulk data later (a transfer that waits for its start) then start
// out in one loop, and their transfers reached half the throughput they
// reach spread out, even where the loops pass bulk connections on later.
RelayLoopThread& ChooseLoop() {
  const auto& loops = Loops();
  RelayLoopThread* fewest = loops.front().get();
  for (const auto& loop : loops) {
    if (loop->Jobs() < fewest->Jobs()) fewest = loop.get();
  }
  return *fewest;
}

// A job whose handing thread waits for it: the blocking Relay.
class WaitedJob : public RelayJob {
 public:
  struct Return {
    Mutex mutex;
    CondVar back;
    std::unique_ptr<RelayJob> job GUARDED_BY(mutex);
    LetGo how GUARDED_BY(mutex) = LetGo::kOver;
  };

  WaitedJob(std::shared_ptr<Return> to, RelaySession& session)
      : return_(std::move(to)), session_(session) {}
  RelaySession& Session() override { return session_; }

 protected:
  void Released(std::unique_ptr<RelayJob> self, LetGo how) override {
    // Held: the waiter may return, and take the session with it, as soon
    // as it sees the job back.
    const std::shared_ptr<Return> to = return_;
    MutexLock lock(to->mutex);
    to->job = std::move(self);
    to->how = how;
    to->back.NotifyOne();
  }

 private:
  const std::shared_ptr<Return> return_;
  RelaySession& session_;
};

// True when a loop served the session to its end.
bool ServedInALoop(RelaySession& session) {
  auto to = std::make_shared<WaitedJob::Return>();
  if (RelayLoops::HandOver(std::make_unique<WaitedJob>(to, session)) != nullptr) return false;
  MutexLock lock(to->mutex);
  to->back.Wait(to->mutex, [&to]() REQUIRES(to->mutex) { return to->job != nullptr; });
  return to->how == RelayJob::LetGo::kOver;
}

}  // namespace

std::unique_ptr<RelayJob> RelayLoops::HandOver(std::unique_ptr<RelayJob> job) {
  return ChooseLoop().Serve(std::move(job));
}

// Work may keep a loop as busy as a bulk connection: it goes where the
// least bulk is served, and among those to the loop with the fewest jobs.
std::unique_ptr<LoopWork> RelayLoops::HandOver(std::unique_ptr<LoopWork> work) {
  const auto& loops = Loops();
  RelayLoopThread* best = loops.front().get();
  for (const auto& loop : loops) {
    if (loop->BulkJobs() < best->BulkJobs() ||
        (loop->BulkJobs() == best->BulkJobs() && loop->Jobs() < best->Jobs())) {
      best = loop.get();
    }
  }
  return best->Serve(std::move(work));
}

RelayResult RelayLoops::Relay(TIdStack& stack, const SocketDescriptor& local,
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
    if (ServedInALoop(session)) return session.Result();
  }
  ServeHere(session, ServeUntil::kEnd);
  return session.Result();
}

}  // namespace kestro
