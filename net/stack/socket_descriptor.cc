#include "net/stack/socket_descriptor.h"

#include <sys/socket.h>

#include "net/stack/sockets_ops.h"

namespace kestro {

// Quiet on purpose: the last lease is often dropped right after a failing
// call on the same socket, whose error number the caller reads next.
//
// Input nobody will read is drained first: closing a socket that still has
// unread input makes the system reset the connection and throw away what
// it has not sent yet, such as the last bytes a relay just wrote to it.
// After the end of data there is nothing left to drain.
SocketDescriptor::~SocketDescriptor() {
  if (!endOfData_.load(std::memory_order_relaxed)) sockops::DrainQuietly(fd_);
  sockops::CloseQuietly(fd_);
}

int SocketDescriptor::SetNonBlocking(bool on) const {
  if (NonBlocking() == on) return 0;
  const int result = on ? sockops::SetNonBlocking(fd_) : sockops::SetBlocking(fd_);
  if (result == 0) nonBlocking_.store(on, std::memory_order_relaxed);
  return result;
}

void SocketDescriptor::ShutdownBoth() const {
  sockops::ShutdownQuietly(fd_, SHUT_RDWR);
}

}  // namespace kestro
