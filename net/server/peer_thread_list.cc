#include "net/server/peer_thread_list.h"

#include <algorithm>

namespace kestro {

void TIdPeerThreadList::Remove(TIdPeerThread* thread) {
  threads_.erase(std::remove(threads_.begin(), threads_.end(), thread), threads_.end());
  if (threads_.empty()) emptied_.notify_all();
}

bool TIdPeerThreadList::WaitUntilEmpty(std::unique_lock<std::mutex>& lock,
                                       std::chrono::steady_clock::time_point deadline) {
  return emptied_.wait_until(lock, deadline, [this] { return threads_.empty(); });
}

void TIdPeerThreadList::DetachServer() {
  std::unique_lock lock(mutex_);
  server_ = nullptr;
  unpinned_.wait(lock, [this] { return pins_ == 0; });
}

ServerPin::ServerPin(TIdPeerThreadList& list) : list_(list) {
  std::lock_guard lock(list_.mutex_);
  server_ = list_.server_;
  if (server_ != nullptr) ++list_.pins_;
}

void ServerPin::Release() {
  if (server_ == nullptr) return;
  server_ = nullptr;
  std::lock_guard lock(list_.mutex_);
  if (--list_.pins_ == 0) list_.unpinned_.notify_all();
}

}  // namespace kestro
