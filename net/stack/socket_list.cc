#include "net/stack/socket_list.h"

#include <algorithm>

#include "net/stack/socket_handle.h"

namespace kestro {

void TIdSocketList::Add(const TIdSocketHandle& handle) {
  // One read of the lease gives the socket value and its descriptor as a
  // pair, even while another thread closes the handle.
  SocketLease lease = handle.Lease();
  const TIdSocket socket = lease ? lease->Fd() : kInvalidSocket;
  entries_.push_back(Entry{socket, std::move(lease), &handle});
}

void TIdSocketList::Add(TIdSocket socket) {
  entries_.push_back(Entry{socket, nullptr, nullptr});
}

bool TIdSocketList::Contains(TIdSocket socket) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [socket](const Entry& entry) { return entry.socket == socket; });
}

bool TIdSocketList::Contains(const TIdSocketHandle& handle) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&handle](const Entry& entry) { return entry.handle == &handle; });
}

}  // namespace kestro
