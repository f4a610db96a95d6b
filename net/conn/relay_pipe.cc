#include "net/conn/relay_pipe.h"

#include <utility>
#include <vector>

#include "net/stack/sockets_ops.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kestro {

namespace {

using Clock = std::chrono::steady_clock;

struct Pool {
  Mutex mutex;
  // Oldest given back first; each with the time it came back.
  std::vector<std::pair<std::unique_ptr<RelayPipe>, Clock::time_point>> pipes GUARDED_BY(mutex);

  // The pipes are closed by the caller, after the lock.
  std::vector<std::unique_ptr<RelayPipe>> TakeIdle(Clock::time_point now) REQUIRES(mutex) {
    std::vector<std::unique_ptr<RelayPipe>> idle;
    auto kept = pipes.begin();
    while (kept != pipes.end() && now - kept->second >= RelayPipe::kIdleTime) {
      idle.push_back(std::move(kept->first));
      ++kept;
    }
    pipes.erase(pipes.begin(), kept);
    return idle;
  }
};

// Never destroyed: a peer thread that outlives its server may still give a
// pipe back while the program ends.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

std::unique_ptr<RelayPipe> RelayPipe::Take() {
  Pool& pool = ThePool();
  std::vector<std::unique_ptr<RelayPipe>> idle;
  {
    MutexLock lock(pool.mutex);
    idle = pool.TakeIdle(Clock::now());
    if (!pool.pipes.empty()) {
      std::unique_ptr<RelayPipe> pipe = std::move(pool.pipes.back().first);
      pool.pipes.pop_back();
      return pipe;
    }
  }
  std::unique_ptr<RelayPipe> pipe(new RelayPipe());
  pipe->capacity_ = kCapacity;
  if (sockops::MakePipe(pipe->fds_, pipe->capacity_) != 0) return nullptr;
  return pipe;
}

void RelayPipe::GiveBack(std::unique_ptr<RelayPipe> pipe) {
  if (!pipe) return;
  Pool& pool = ThePool();
  std::vector<std::unique_ptr<RelayPipe>> idle;
  MutexLock lock(pool.mutex);
  const Clock::time_point now = Clock::now();
  idle = pool.TakeIdle(now);
  if (pool.pipes.size() < static_cast<std::size_t>(kPoolSize)) {
    pool.pipes.emplace_back(std::move(pipe), now);
  }
}

void RelayPipe::ReleaseIdle() {
  Pool& pool = ThePool();
  std::vector<std::unique_ptr<RelayPipe>> idle;
  MutexLock lock(pool.mutex);
  idle = pool.TakeIdle(Clock::now());
}

int RelayPipe::PooledCount() {
  Pool& pool = ThePool();
  MutexLock lock(pool.mutex);
  return static_cast<int>(pool.pipes.size());
}

RelayPipe::~RelayPipe() {
  for (int fd : fds_) {
    if (fd >= 0) sockops::CloseQuietly(fd);
  }
}

}  // namespace kestro
