#include "platform/thread.h"

#include <cerrno>
#include <cstring>

#include "platform/exception.h"
#include "platform/fault_hook.h"

namespace kestro {
namespace {

void ThrowIfFailed(int result) {
  if (result != 0) throw Exception(std::strerror(result));
}

// Thread attributes that are released on every path out of the constructor.
class ThreadAttributes {
 public:
  ThreadAttributes() { ThrowIfFailed(pthread_attr_init(&attr_)); }
  ~ThreadAttributes() { pthread_attr_destroy(&attr_); }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  pthread_attr_t* Get() { return &attr_; }

 private:
  pthread_attr_t attr_;
};

}  // namespace

TThread::TThread(bool createHalted) : createdHalted_(createHalted) {
  ThreadAttributes attributes;
  ThrowIfFailed(pthread_attr_setstacksize(attributes.Get(), StackSize));
  const int planned = KESTRO_FAULT_ERROR(ThreadCreate);
  ThrowIfFailed(planned != 0 ? planned
                             : pthread_create(&handle_, attributes.Get(), &TThread::Start, this));
}

TThread::~TThread() {
  FinishBeforeDestruction();
}

void TThread::Resume() {
  OpenGate();
}

void TThread::RequestEnd() {
  endRequested_.store(true);
  // The body can no longer run; let a thread still at the gate end.
  OpenGate();
}

void TThread::WaitForEnd() {
  // Checked before the lock: another thread may be joining this one, and the
  // lock would then never come free.
  if (IsCallingThread()) ThrowIfFailed(EDEADLK);
  MutexLock lock(joinMutex_);
  if (joined_) return;
  ThrowIfFailed(pthread_join(handle_, nullptr));
  joined_ = true;
}

void TThread::FinishBeforeDestruction() noexcept {
  // On its own thread this is self-destruction: the OS thread is detached
  // and ends right after the object is gone.
  if (IsCallingThread()) return;
  try {
    RequestEnd();
    WaitForEnd();
  } catch (...) {
    // Locking or joining can only fail on a broken handle; a destructor has
    // nobody to report that to.
  }
}

void TThread::OpenGate() {
  MutexLock lock(gateMutex_);
  if (gateOpen_) return;
  gateOpen_ = true;
  // Notified under the lock, so the condition variable cannot be destroyed
  // by a woken waiter while it is still being notified.
  gateOpened_.NotifyAll();
}

void* TThread::Start(void* self) {
  static_cast<TThread*>(self)->Run();
  return nullptr;
}

void TThread::Run() {
  std::shared_ptr<ThreadPark> park;  // the park this thread waits in, if any
  for (;;) {
    if (!WaitAtGate(park.get())) return DestroySelf();
    park.reset();
    if (!EndRequested()) {
      try {
        ThreadBody();
      } catch (...) {
        // A failure in a worker thread ends it quietly; bodies that want the
        // message keep it themselves.
      }
    }
    if (DestroyWhenDone()) return DestroySelf();
    park = std::move(park_);
    if (!park) return;
    if (!Park(*park)) return DestroySelf();
  }
}

bool TThread::Park(ThreadPark& park) {
  try {
    ResetForReuse();
  } catch (...) {
    return false;  // a thread that cannot be reset is not handed out again
  }
  {
    MutexLock lock(gateMutex_);
    gateOpen_ = false;
  }
  endRequested_.store(false);
  return park.Park(this);
}

bool TThread::WaitAtGate(ThreadPark* park) {
  const auto open = [this]() REQUIRES(gateMutex_) { return gateOpen_; };
  if (park == nullptr) {
    MutexLock lock(gateMutex_);
    gateOpened_.Wait(gateMutex_, open);
    return true;
  }
  for (;;) {
    {
      MutexLock lock(gateMutex_);
      if (gateOpened_.WaitFor(gateMutex_, park->IdleTime(), open)) return true;
    }
    if (park->Leave(this)) return false;
    // Handed out meanwhile: the gate opens at once.
  }
}

void TThread::DestroySelf() {
  pthread_detach(pthread_self());
  delete this;
}

}  // namespace kestro
