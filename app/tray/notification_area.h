#pragma once
// The notification area the tray icon lives in: an XEmbed tray on X, or a
// StatusNotifierItem host on the session's D-Bus. Many desktops have none
// (or start their panel after the program at log-in); the program then
// shows its icon as a window until one appears (tray_presence.h).

#include "config/message_sink.h"

namespace kestro {

inline constexpr const char* NoNotificationIconMessage =
    "Cannot Create System Shell Notification Icon";

enum class NotificationArea {
  kPresent,  // the icon can be shown there
  kAbsent,   // no host of either kind, yet
  kRefuses,  // a host is there, but the icon cannot be shown in it
};

// Looks once, without waiting.
NotificationArea LookForNotificationArea();

// The start-up failures that remain: a notification area that refuses the
// icon, and a display on which no window can be shown. On stderr and in an
// Error box; the program then ends with ExitNoNotificationArea.
void ReportIconRefused(MessageSink& messages);
void ReportNoWindow(MessageSink& messages);

}  // namespace kestro
