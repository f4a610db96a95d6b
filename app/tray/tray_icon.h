#pragma once
// The tray icon triMain with its popup menu mnuPopUp, and the commands
// behind them. The icon and the menu belong to the settings window frmMain,
// like its controls; this object holds the commands.
//
// Mouse actions on the icon, as Qt reports them: a left click (Trigger)
// opens a new About window; a right click opens the menu; a left
// double-click restores the application, which brings the windows that are
// already open to the front and never shows the settings window, and, being
// a second click as well, opens one more About window.

#include <QObject>
#include <QSystemTrayIcon>

class QAction;
class QMenu;
class QWidget;

namespace kestro {

class AboutWindows;

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  // Creates the menu and the icon and shows the icon.
  TrayIcon(QWidget& frmMain, AboutWindows& abouts);

  QSystemTrayIcon& Icon() const { return *triMain_; }
  QMenu& Menu() const { return *mnuPopUp_; }

  void mnuSettingsClick();
  void mnuHomepageClick();
  void mnuEMailClick();
  void mnuAboutClick();
  void mnuExitClick();
  void triMainClick();
  void RestoreApplication();

 private:
  void CreateActions();
  void CreateTrayIcon();
  void Activated(QSystemTrayIcon::ActivationReason reason);

  QWidget& frmMain_;
  AboutWindows& abouts_;
  QMenu* mnuPopUp_ = nullptr;
  QSystemTrayIcon* triMain_ = nullptr;
};

}  // namespace kestro
