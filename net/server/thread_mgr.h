#pragma once
// TIdThreadMgr: hands out the thread that serves a new connection and takes
// it back when the connection is over. It keeps the threads it handed out in
// LiveThreads, in the order they were handed out, without owning them: a
// thread given back from within itself destroys itself. Destroying a manager
// leaves the threads still listed alone.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <vector>

#include "net/conn/component.h"
#include "net/server/id_thread.h"
#include "platform/mutex.h"

namespace kestro {

// Makes a new thread of one TIdThread subclass, created halted or not:
// the server sets the kind of its peer threads on every activation.
using TIdThreadKind = std::function<TIdThread*(bool createHalted)>;

template <std::derived_from<TIdThread> T>
TIdThreadKind ThreadKindOf() {
  return [](bool createHalted) -> TIdThread* { return NewThread<T>(createHalted); };
}

class TIdThreadMgr : public TIdBaseComponent {
 public:
  explicit TIdThreadMgr(Component* owner);
  ~TIdThreadMgr() override;

  // Empty after construction. Read by MakeThread on the acquiring thread.
  // Set it directly only before any thread acquires; a manager that several
  // servers share is given the kind again at every activation while the
  // others acquire, through SetThreadKind.
  TIdThreadKind ThreadKind;
  void SetThreadKind(const TIdThreadKind& kind);

  // A new thread of ThreadKind, created halted and listed nowhere. Raises
  // EIdThreadClassNotSpecified when ThreadKind is empty.
  virtual TIdThread* MakeThread();
  // A halted thread, listed in LiveThreads; the caller attaches its work and
  // calls Launch.
  virtual TIdThread* AcquireThread() = 0;
  // Takes `thread` back and out of LiveThreads.
  virtual void GiveBackThread(TIdThread* thread) = 0;
  // Takes `thread` out of LiveThreads and leaves it alone: it goes on and
  // destroys itself, never to be given back. For a peer that outlives its
  // server, since a manager may outlive it too and must not keep an entry
  // that points at a thread long gone.
  void ForgetThread(const TIdThread* thread);

  // How long a thread given back from within itself may first wait at its
  // server for the next connection, to serve it itself (a follower, see
  // accept_point.h). Zero, the default, when this manager cannot list such
  // a thread again.
  virtual std::chrono::milliseconds FollowOnTime() const { return {}; }
  // Lists again a thread given back from within itself that has taken up
  // new work itself, as AcquireThread lists a thread it hands out. Only for
  // a manager with a FollowOnTime; the default raises EIdThreadMgrError.
  virtual void ListAgain(TIdThread* thread);

  // Consistent copies of LiveThreads, taken under its lock.
  std::vector<TIdThread*> LiveThreadsSnapshot() const;
  std::size_t LiveThreadCount() const;

 protected:
  // Held for one append or one removal only, never while a thread is
  // created, waited for or destroyed.
  mutable Mutex LiveThreadsLock;
  // Taken by SetThreadKind and MakeThread only: a field set directly is
  // set before any thread acquires.
  mutable Mutex ThreadKindLock;
  std::vector<TIdThread*> LiveThreads GUARDED_BY(LiveThreadsLock);
};

}  // namespace kestro
