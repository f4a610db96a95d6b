#pragma once
// TThread: one operating-system thread with a start gate, an end request,
// a blocking wait for its end and optional self-destruction after its body.
//
// Start gate. The OS thread is created at construction but always waits at
// a gate before it runs ThreadBody. A thread must never enter the body while
// a derived constructor is still running, because the virtual call would
// reach a half-built object; so even a thread created not halted stays behind
// the gate until it is opened after construction:
//   - NewThread<T>(args...) constructs T and opens the gate unless T was
//     created halted. This is the safe way to get a running thread.
//   - Whoever constructs a thread with `new` directly and createHalted false
//     must call Resume() right after the constructor has returned.
// Resume() opens the gate; on an open gate it does nothing.
//
// Ending. RequestEnd() only sets a flag that the body polls; it interrupts
// nothing. A thread whose end was requested before it first ran never runs
// its body, so RequestEnd() also opens the gate of such a thread: it then
// ends at once and waiting for it cannot hang.
//
// Destruction. Destroying a thread object whose OS thread has not ended
// requests the end, opens the gate, waits for the end and releases the OS
// thread. Derived classes whose steps use their own members must make sure
// the body has returned before those members go: call WaitForEnd() (or
// FinishBeforeDestruction() first thing in the destructor). A thread object
// is never deleted from its own body; set DestroyWhenDone instead: the
// object then deletes itself on its own thread right after the body returns,
// and nothing waits for it (the OS thread is detached). Nobody may touch such
// an object once its body may have returned.
//
// Stack. Every connection that is relayed gets a thread of its own, so
// threads number in the thousands. The usual 8 MiB stack reserve per thread
// would waste address space and run into memory limits long before that; the
// steps run shallow call chains (socket waits and copies whose buffers live
// on the heap), so 256 KiB is plenty. Sanitizer builds instrument every frame
// and make it much bigger, so they get 1 MiB. std::thread cannot choose a
// stack size, which is why this class sits on pthreads directly.

#include <pthread.h>

#include <atomic>
#include <concepts>
#include <cstddef>
#include <memory>
#include <utility>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "platform/thread_park.h"

// Sanitizers enlarge stack frames (and the thread sanitizer the stacks it is
// given), so an instrumented build gets a larger stack. Read from the
// compiler itself: a build made without our presets is instrumented all the
// same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRO_INSTRUMENTED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define KESTRO_INSTRUMENTED 1
#endif
#endif
#ifndef KESTRO_INSTRUMENTED
#define KESTRO_INSTRUMENTED 0
#endif

namespace kestro {

class TThread {
 public:
#if KESTRO_INSTRUMENTED
  static constexpr std::size_t StackSize = 1024 * 1024;
#else
  static constexpr std::size_t StackSize = 256 * 1024;
#endif

  // Creates the OS thread behind the closed gate. Raises Exception with the
  // platform's message when the OS thread cannot be created.
  explicit TThread(bool createHalted);
  virtual ~TThread();

  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  bool CreatedHalted() const noexcept {
    return createdHalted_;
  }

  // Opens the start gate; does nothing once it is open.
  void Resume() EXCLUDES(gateMutex_);

  void RequestEnd() EXCLUDES(gateMutex_);
  bool EndRequested() const noexcept {
    return endRequested_.load();
  }

  // Blocks until the OS thread has ended. Safe to call more than once and
  // from several threads. Raises Exception when called on the thread itself.
  void WaitForEnd() EXCLUDES(joinMutex_);

  // When set while the body runs, the object deletes itself on its own
  // thread right after the body returns. Set it only from the body itself
  // (or before launching): set from another thread it races with that
  // self-deletion.
  bool DestroyWhenDone() const noexcept {
    return destroyWhenDone_.load();
  }
  void SetDestroyWhenDone(bool value) noexcept {
    destroyWhenDone_.store(value);
  }

  // Reuse. When set while the body runs (from the body itself, as
  // DestroyWhenDone), the thread does not end after its body: it calls
  // ResetForReuse, closes its gate, clears its end request and waits in
  // `park` to be handed out and resumed again (see thread_park.h). A park
  // that is closed or full makes it destroy itself instead. DestroyWhenDone
  // takes precedence.
  void ParkWhenDone(std::shared_ptr<ThreadPark> park) noexcept {
    park_ = std::move(park);
  }

  pthread_t OsThreadId() const noexcept {
    return handle_;
  }
  static pthread_t CallingOsThreadId() noexcept {
    return pthread_self();
  }
  bool IsCallingThread() const noexcept {
    return pthread_equal(handle_, pthread_self()) != 0;
  }

 protected:
  // Runs on the OS thread, at most once, and only if the end was not
  // requested before the thread first ran. An exception that leaves it ends
  // the thread quietly.
  virtual void ThreadBody() = 0;

  // Called on the thread after a body that parks, before it is parked:
  // drops whatever the body left behind, so the next body starts clean.
  virtual void ResetForReuse() {}

  // For a body that takes up new work itself after its end was requested:
  // clears the request. Only from the body, while no other thread can
  // reach this one.
  void ClearEndRequest() noexcept {
    endRequested_.store(false);
  }

  // Requests the end and waits for it, unless called on the thread itself
  // (self-destruction). For destructors of derived classes; idempotent.
  void FinishBeforeDestruction() noexcept;

 private:
  static void* Start(void* self);
  void Run();
  void OpenGate() EXCLUDES(gateMutex_);
  // Waits until the gate opens; false when the thread, parked in `park`,
  // waited there for its idle time and has left it.
  bool WaitAtGate(ThreadPark* park) EXCLUDES(gateMutex_);
  // Closes the gate and parks; false when the park did not take the thread.
  bool Park(ThreadPark& park) EXCLUDES(gateMutex_);
  void DestroySelf();

  const bool createdHalted_;
  std::atomic<bool> endRequested_{false};
  std::atomic<bool> destroyWhenDone_{false};
  std::shared_ptr<ThreadPark> park_;  // set and read on the thread only

  Mutex gateMutex_;
  CondVar gateOpened_;
  bool gateOpen_ GUARDED_BY(gateMutex_) = false;

  Mutex joinMutex_;  // also held across the join: a second waiter waits for the first's
  bool joined_ GUARDED_BY(joinMutex_) = false;

  pthread_t handle_{};
};

// Constructs T with `args` and, unless it was created halted, lets it run
// once its constructor has returned.
template <std::derived_from<TThread> T, class... Args>
T* NewThread(Args&&... args) {
  T* thread = new T(std::forward<Args>(args)...);
  if (!thread->CreatedHalted()) thread->Resume();
  return thread;
}

}  // namespace kestro
