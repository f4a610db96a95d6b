#pragma once
// An ordered list of sockets to wait on with TIdStack::SockSelect. Each
// entry keeps its socket's descriptor alive (see socket_descriptor.h) for as
// long as it is in the list, so a socket closed by another thread while the
// list waits on it cannot be replaced by a new socket with the same number.

#include <cstddef>
#include <vector>

#include "net/stack/socket_descriptor.h"
#include "net/stack/socket_types.h"

namespace kestro {

class TIdSocketHandle;

class TIdSocketList {
 public:
  struct Entry {
    TIdSocket socket = kInvalidSocket;  // the socket value as reported to callers
    SocketLease lease;                  // keeps the descriptor alive; null for a closed handle
    const TIdSocketHandle* handle = nullptr;  // identity for Contains(handle)
  };

  // Adds the handle's socket. A handle that holds no socket (closed,
  // perhaps by another thread a moment ago) is added as a closed entry,
  // which SockSelect reports ready at once: reading it tells the caller the
  // socket is gone, instead of leaving the caller waiting on nothing.
  void Add(const TIdSocketHandle& handle);
  // Adds a bare socket value that the caller keeps open itself.
  void Add(TIdSocket socket);

  void Clear() { entries_.clear(); }
  int Count() const { return static_cast<int>(entries_.size()); }
  TIdSocket At(int index) const { return entries_.at(static_cast<std::size_t>(index)).socket; }
  bool Contains(TIdSocket socket) const;
  bool Contains(const TIdSocketHandle& handle) const;

  const std::vector<Entry>& Entries() const { return entries_; }
  std::vector<Entry>& Entries() { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace kestro
