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
  explicit SocketDescriptor(int fd, bool nonBlocking = false)
      : fd_(fd), nonBlocking_(nonBlocking) {}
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

  // Switches the socket to non-blocking mode (on) or back to blocking mode.
  // The mode is remembered here, so a socket that is in it already costs no
  // system call: a connection's sockets change hands between blocking and
  // non-blocking users. 0, or -1 with the error as the thread's last. Only
  // the thread that serves the socket switches it.
  int SetNonBlocking(bool on) const;
  bool NonBlocking() const { return nonBlocking_.load(std::memory_order_relaxed); }

 private:
  const int fd_;
  mutable std::atomic<bool> endOfData_{false};
  mutable std::atomic<bool> nonBlocking_;
};

using SocketLease = std::shared_ptr<const SocketDescriptor>;

}  // namespace kestro
