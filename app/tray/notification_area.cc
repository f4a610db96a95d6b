#include "app/tray/notification_area.h"

#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QVariant>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "config/settings_file.h"

namespace kestro {

namespace {

constexpr int BusCallTimeoutMs = 1000;

// A host of StatusNotifierItems (a panel speaking that protocol over D-Bus)
// has registered with the session's watcher.
bool StatusNotifierHostRegistered() {
  // Without an address or the user's bus socket there is no session bus to
  // ask; asking anyway would have the D-Bus library start a bus of its own
  // (autolaunch), which would outlive the program.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr &&
      (runtime == nullptr ||
       !QFileInfo::exists(QString::fromLocal8Bit(runtime) + QStringLiteral("/bus")))) {
    return false;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;  // no session bus: no such host
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  call << QStringLiteral("org.kde.StatusNotifierWatcher")
       << QStringLiteral("IsStatusNotifierHostRegistered");
  // An error reply (no watcher yet) is the answer "not yet", polled again.
  const QDBusMessage reply = bus.call(call, QDBus::Block, BusCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

// The X screen that DISPLAY names ("host:display.screen"), 0 by default.
int DisplayScreen() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return 0;
  const std::string name(display);
  const std::size_t colon = name.rfind(':');
  const std::size_t dot = name.find('.', colon == std::string::npos ? 0 : colon);
  return dot == std::string::npos ? 0 : std::atoi(name.c_str() + dot + 1);
}

// An XEmbed tray owns the selection _NET_SYSTEM_TRAY_S<screen> on the X
// server the program is connected to.
bool XEmbedTrayPresent() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr) return false;  // not on X: no XEmbed
  xcb_connection_t* connection = x11->connection();
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DisplayScreen());
  const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(
          connection,
          xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
          nullptr),
      &std::free);
  if (!atom) return false;  // the X server did not answer: treated as no tray, polled again
  const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom),
                                    nullptr),
      &std::free);
  return owner && owner->owner != XCB_NONE;
}

}  // namespace

// Qt chooses once, at its first look, between a StatusNotifierItem and an
// XEmbed icon, and keeps that choice for the life of the process: asked
// before a panel that speaks StatusNotifierItem has come up, it would never
// use that panel. So Qt is asked only once a host of either kind is there.
NotificationArea LookForNotificationArea() {
  if (!StatusNotifierHostRegistered() && !XEmbedTrayPresent()) return NotificationArea::kAbsent;
  return QSystemTrayIcon::isSystemTrayAvailable() ? NotificationArea::kPresent
                                                  : NotificationArea::kRefuses;
}

namespace {

// The reason is a sentence of its own, in the box below the message and on
// stderr after it.
void ReportStartFailure(const std::string& why, MessageSink& messages) {
  std::cerr << "Kestro Pro: " << NoNotificationIconMessage << ". " << why
            << " To map ports without a desktop, run kestrod." << std::endl;
  messages.ShowMessage(std::string(NoNotificationIconMessage) + "\n\n" + why +
                           " To map ports without one, run kestrod.",
                       std::string(ErrorCaption));
}

}  // namespace

void ReportIconRefused(MessageSink& messages) {
  ReportStartFailure("The desktop's notification area refused the program's icon.", messages);
}

void ReportNoWindow(MessageSink& messages) {
  ReportStartFailure("This display has no screen to show the program on.", messages);
}

}  // namespace kestro
