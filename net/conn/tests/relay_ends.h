#pragma once
// Plain-socket peers for the relay tests: connected loopback pairs set up as
// the mapper has its sockets, and blocking sends and receives bounded by a
// time-out, so that a broken relay fails a test instead of hanging it.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "tests/support/peers.h"  // RandomBytes

namespace kestro::testing {

// A connected loopback pair: {the connecting end, the accepted end}, both
// blocking, with urgent bytes kept in their place in the stream.
std::pair<int, int> ConnectedPair();

void SendAll(int fd, std::string_view bytes, int flags = 0);
// Reads until `count` bytes have come or the connection ends.
std::string ReceiveExactly(int fd, std::size_t count);
// Closes the connection with a reset. The number stays open, on a fresh
// socket, for the owner's own close.
void Reset(int fd);

}  // namespace kestro::testing
