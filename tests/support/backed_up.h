#pragma once
// Backpressure that a test can see, not hope for: a sender's socket still
// holds bytes its peer has not taken while the whole process is at rest.
// On loopback a socket only keeps unsent bytes while its peer's window is
// closed, so the receiving socket is full and whoever reads it (the relay)
// has stopped reading it.

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <initializer_list>

#include "tests/support/blocked_thread.h"

namespace kestro::testing {

// Bytes sent on `fd` that its peer has not yet acknowledged; -1 on an error.
inline int UnsentBytes(int fd) {
  int bytes = -1;
  if (::ioctl(fd, SIOCOUTQ, &bytes) != 0) return -1;
  return bytes;
}

// Waits until every other thread of the process sleeps, then tells whether
// each of `senders` still holds unsent bytes: the way from each is full.
inline bool BackedUpAtRest(std::initializer_list<int> senders,
                           std::chrono::seconds limit = std::chrono::seconds(30)) {
  if (!WaitUntilOthersRest(limit)) return false;
  bool held = true;
  for (int fd : senders) held = held && UnsentBytes(fd) > 0;
  // Still at rest after the look: no thread took bytes meanwhile.
  return held && OthersAsleep().has_value();
}

// Waits until the way from each of `senders` is full (BackedUpAtRest);
// false when that did not come within `limit` (a hang guard, not a measure
// of speed).
inline bool WaitUntilBackedUp(std::initializer_list<int> senders,
                              std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!BackedUpAtRest(senders, limit)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kestro::testing
