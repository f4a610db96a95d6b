#pragma once
// One open operating-system socket, closed when the last holder lets go.
//
// This is how a socket closed by one thread stays safe for others: every
// call that uses a descriptor holds a shared reference (a lease) for the
// length of the call. Closing a handle shuts the socket down, which wakes
// every thread waiting on it, and drops the handle's own reference; the
// descriptor number is released only when the last lease is gone, so it can
// never be handed to a new socket while a thread may still wait on it, read
// from it or write to it.

#include <atomic>
#include <memory>

namespace kestro {

class SocketDescriptor {
 public:
  explicit SocketDescriptor(int fd) : fd_(fd) {}
  ~SocketDescriptor();  // close(); keeps errno as it was

  SocketDescriptor(const SocketDescriptor&) = delete;
  SocketDescriptor& operator=(const SocketDescriptor&) = delete;

  int Fd() const { return fd_; }

  // Shuts both directions down: the remote end sees an orderly end of data,
  // and every local thread blocked on the socket returns.
  void ShutdownBoth() const;
  // A receive has found the end of the other side's data: nothing unread
  // can be left, and the close need not drain the socket first.
  void NoteEndOfData() const { endOfData_.store(true, std::memory_order_relaxed); }

 private:
  const int fd_;
  mutable std::atomic<bool> endOfData_{false};
};

using SocketLease = std::shared_ptr<const SocketDescriptor>;

}  // namespace kestro
