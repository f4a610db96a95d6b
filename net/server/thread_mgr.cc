/*
 * Implements what thread managers share: making halted threads from the current kind and guarding
 * the list of live ones, while appending to it is left to derived classes.
 */
#include "net/server/thread_mgr.h"

#include <algorithm>

#include "net/stack/exceptions.h"

namespace kestro {

TIdThreadMgr::TIdThreadMgr(Component* owner) : TIdBaseComponent(owner) {}

// The listed threads are not owned: they destroy themselves or are destroyed
// by whoever gives them back.
TIdThreadMgr::~TIdThreadMgr() = default;

void TIdThreadMgr::SetThreadKind(const TIdThreadKind& kind) {
  MutexLock lock(ThreadKindLock);
  ThreadKind = kind;
}

TIdThread* TIdThreadMgr::MakeThread() {
  TIdThreadKind kind;
  {
    MutexLock lock(ThreadKindLock);
    // Copied under the lock but called after its release, so slow thread creation does not hold up
    // SetThreadKind, and a kind replaced meanwhile stays valid for this call.
    kind = ThreadKind;
  }
  if (!kind) throw EIdThreadClassNotSpecified();
  return kind(true);
}

void TIdThreadMgr::ForgetThread(const TIdThread* thread) {
  MutexLock lock(LiveThreadsLock);
  auto it = std::find(LiveThreads.begin(), LiveThreads.end(), thread);
  // A thread that is not listed is no error; the list stays as it is.
  if (it != LiveThreads.end()) LiveThreads.erase(it);
}

void TIdThreadMgr::ListAgain(TIdThread* /*thread*/) {
  throw EIdThreadMgrError("This thread manager does not list a thread again.");
}

std::vector<TIdThread*> TIdThreadMgr::LiveThreadsSnapshot() const {
  MutexLock lock(LiveThreadsLock);
  return LiveThreads;
}

std::size_t TIdThreadMgr::LiveThreadCount() const {
  MutexLock lock(LiveThreadsLock);
  return LiveThreads.size();
}

}  // namespace kestro
