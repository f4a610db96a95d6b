#pragma once
// TrayPresence: where the program shows itself. With a notification area it
// is the tray icon. Without one it is the icon's window (icon_window.h),
// shown at once, while the desktop is looked at again once a second (a
// question to the session bus and one to the X server): a panel that comes
// up later (at log-in, or an extension switched on while the program runs)
// gets the icon, and the window goes.

#include <QObject>
#include <QTimer>
#include <memory>

#include "app/tray/icon_window.h"
#include "app/tray/notification_area.h"

namespace kestro {

class MainWindow;

class TrayPresence : public QObject {
  Q_OBJECT

 public:
  // `found` is what LookForNotificationArea found at start, never kRefuses.
  // The main window's icon was made to show later when none was found.
  // Takes the main window's OnRestarted, for the window's line.
  TrayPresence(MainWindow& main, NotificationArea found);
  ~TrayPresence() override;

  // The window standing in for the icon; null once the icon shows.
  IconWindow* Window() const { return window_.get(); }

 private:
  void LookAgain();

  MainWindow& main_;
  std::unique_ptr<IconWindow> window_;
  QTimer poll_;
};

}  // namespace kestro
