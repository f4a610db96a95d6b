/*
 * Tracks a server's peer threads and counts the pins its steps hold, so that detaching the server
 * waits until all are released.
 */
#include "net/server/peer_thread_list.h"

#include <algorithm>

namespace kestro {

void TIdPeerThreadList::Remove(TIdPeerThread* thread) {
  threads_.erase(std::remove(threads_.begin(), threads_.end(), thread), threads_.end());
  if (threads_.empty()) emptied_.NotifyAll();
}

bool TIdPeerThreadList::WaitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
  return emptied_.WaitUntil(mutex_, deadline,
                            [this]() REQUIRES(mutex_) { return threads_.empty(); });
}

void TIdPeerThreadList::DetachServer() {
  MutexLock lock(mutex_);
  // Cleared before the wait frees the mutex: later pins find null and add nothing, so the count
  // can only fall.
  server_ = nullptr;
  unpinned_.Wait(mutex_, [this]() REQUIRES(mutex_) { return pins_ == 0; });
}

ServerPin::ServerPin(TIdPeerThreadList& list) : list_(list) {
  MutexLock lock(list_.mutex_);
  server_ = list_.server_;
  if (server_ != nullptr) ++list_.pins_;
}

void ServerPin::Release() {
  if (server_ == nullptr) return;
  // Makes a repeated call return early, so one pin lowers the count once.
  server_ = nullptr;
  MutexLock lock(list_.mutex_);
  if (--list_.pins_ == 0) list_.unpinned_.NotifyAll();
}

}  // namespace kestro
