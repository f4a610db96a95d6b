#pragma once
// IconWindow: the tray icon and its menu as a small window of their own, for
// a desktop that shows no notification area (many Linux desktops have
// none). It offers the menu's commands as buttons, in the menu's order, and
// says how many mappings are active and how many failed. Minimising it puts
// it away; closing it ends the program, as Exit does, once the user has
// confirmed that the mappings stop.

#include <QWidget>

#include "engine/mapping_controller.h"

class QCloseEvent;
class QLabel;

namespace kestro {

class TrayIcon;

class IconWindow : public QWidget {
  Q_OBJECT

 public:
  explicit IconWindow(TrayIcon& tray);

  // "N mappings active, M failed", or "1 mapping active, M failed".
  void ShowMappings(const RestartResult& result);
  // Whether the confirmation of a close is open now; the window must not
  // go away meanwhile.
  bool Asking() const { return asking_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  TrayIcon& tray_;
  QLabel* mappings_ = nullptr;
  bool asking_ = false;
};

}  // namespace kestro
