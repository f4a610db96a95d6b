#include "net/server/peer_list.h"

#include <algorithm>

namespace kestro {

void PeerList::Remove(const ServedConnection* connection) {
  connections_.erase(std::remove(connections_.begin(), connections_.end(), connection),
                     connections_.end());
  if (connections_.empty()) emptied_.NotifyAll();
}

bool PeerList::WaitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
  return emptied_.WaitUntil(mutex_, deadline,
                            [this]() REQUIRES(mutex_) { return connections_.empty(); });
}

void PeerList::DetachServer() {
  MutexLock lock(mutex_);
  server_ = nullptr;
  unpinned_.Wait(mutex_, [this]() REQUIRES(mutex_) { return pins_ == 0; });
}

ServerPin::ServerPin(PeerList& list) : list_(list) {
  MutexLock lock(list_.mutex_);
  server_ = list_.server_;
  if (server_ != nullptr) ++list_.pins_;
}

void ServerPin::Release() {
  if (server_ == nullptr) return;
  server_ = nullptr;
  MutexLock lock(list_.mutex_);
  if (--list_.pins_ == 0) list_.unpinned_.NotifyAll();
}

}  // namespace kestro
