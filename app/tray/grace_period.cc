// How long a missing notification area is waited for: half a minute, long
// enough for a desktop panel that starts after the program at log-in.
//
// Built into each executable on its own, because the test variant of the
// program, and only that one, takes a shorter period from the environment
// so that its tests need not wait half a minute.

#include <chrono>

#include "app/tray/notification_area.h"

#ifdef KESTRO_TEST_HOOKS
#include <cstdlib>
#include <string>
#endif

namespace kestro {

std::chrono::milliseconds NotificationAreaGracePeriod() {
#ifdef KESTRO_TEST_HOOKS
  if (const char* value = std::getenv("KESTRO_TEST_TRAY_GRACE_MS")) {
    return std::chrono::milliseconds(std::stoll(value));
  }
#endif
  return std::chrono::seconds(30);
}

}  // namespace kestro
