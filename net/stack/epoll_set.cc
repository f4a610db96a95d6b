/*
 * Blocks the calling thread alone, holding a failing wait loop to about ten rounds a second.
 */
#include "net/stack/epoll_set.h"

#include <chrono>
#include <thread>

namespace kestro {

void PauseAfterBrokenWait() {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace kestro
