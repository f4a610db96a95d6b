#include "platform/work_pool.h"

#include <system_error>
#include <thread>

#include "platform/fault_hook.h"

namespace kestro {

WorkPool& WorkPool::Shared() {
  static auto* const pool = new WorkPool;
  return *pool;
}

void WorkPool::Post(std::unique_ptr<PoolWork> work) {
  {
    MutexLock lock(mutex_);
    queue_.push_back(std::move(work));
    if (idle_ > queue_.size() - 1) {
      posted_.NotifyOne();
      return;
    }
    if (threads_ >= kMaxThreads) return;  // the busy threads take it in turn
    ++threads_;
  }
  try {
    if (const int planned = KESTRO_FAULT_ERROR(ThreadCreate); planned != 0) {
      throw std::system_error(planned, std::generic_category());
    }
    std::thread(&WorkPool::Serve, this).detach();
    return;
  } catch (const std::system_error&) {
    // Handled below, without the lock held by the throw.
  }
  std::unique_ptr<PoolWork> mine;
  {
    MutexLock lock(mutex_);
    --threads_;
    // A running thread will come to the work; with none, it is run here.
    if (threads_ != 0 || queue_.empty()) return;
    mine = std::move(queue_.back());
    queue_.pop_back();
  }
  mine->Run();
}

std::size_t WorkPool::ThreadCount() const {
  MutexLock lock(mutex_);
  return threads_;
}

void WorkPool::Serve() {
  for (;;) {
    std::unique_ptr<PoolWork> work;
    {
      MutexLock lock(mutex_);
      ++idle_;
      const bool got =
          posted_.WaitFor(mutex_, kIdleTime, [this]() REQUIRES(mutex_) { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;  // touches nothing of the pool any more
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work->Run();
  }
}

}  // namespace kestro
