#pragma once
// The notification area the tray icon lives in: an XEmbed tray on X, or a
// StatusNotifierItem host on the session's D-Bus. At log-in the program may
// start before the desktop's panel, so a missing area of either kind is
// waited for for a while; a desktop that has none at all is reported, naming kestrod, and
// the program ends with ExitNoNotificationArea instead of running on with
// nothing to click.

#include <chrono>

#include "config/message_sink.h"

namespace kestro {

inline constexpr const char* NoNotificationIconMessage =
    "Cannot Create System Shell Notification Icon";

// How long a missing notification area is waited for.
std::chrono::milliseconds NotificationAreaGracePeriod();

// True as soon as there is a notification area; false when none appeared
// within `grace`. Runs Qt's events while it waits.
bool WaitForNotificationArea(std::chrono::milliseconds grace);

// The failure on stderr and in an Error box.
void ReportNoNotificationArea(std::chrono::milliseconds grace, MessageSink& messages);

}  // namespace kestro
