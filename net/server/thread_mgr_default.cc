#include "net/server/thread_mgr_default.h"

#include <memory>

namespace kestro {

TIdThread* TIdThreadMgrDefault::AcquireThread() {
  // Created outside the lock: creating an OS thread is slow, and other
  // threads give themselves back meanwhile.
  std::unique_ptr<TIdThread> thread(MakeThread());
  List(thread.get());
  return thread.release();
}

void TIdThreadMgrDefault::List(TIdThread* thread) {
  MutexLock lock(LiveThreadsLock);
  LiveThreads.push_back(thread);
}

void TIdThreadMgrDefault::GiveBackThread(TIdThread* thread) {
  if (thread->IsCallingThread()) {
    // The thread is still inside its body: it stays valid until the body
    // returns and then destroys itself, with its Attachment.
    thread->SetDestroyWhenDone(true);
    ForgetThread(thread);
    return;
  }
  thread->HaltAndWait();
  // Unlisted before it is destroyed: once its memory is freed, a thread
  // acquired meanwhile could get the same address and be unlisted instead.
  ForgetThread(thread);
  delete thread;
}

}  // namespace kestro
