#include "net/stack/socket_descriptor.h"

#include <sys/socket.h>

#include "net/stack/sockets_ops.h"

namespace kestro {

// Quiet on purpose: the last lease is often dropped right after a failing
// call on the same socket, whose error number the caller reads next.
SocketDescriptor::~SocketDescriptor() {
  sockops::CloseQuietly(fd_);
}

void SocketDescriptor::ShutdownBoth() const {
  sockops::ShutdownQuietly(fd_, SHUT_RDWR);
}

}  // namespace kestro
