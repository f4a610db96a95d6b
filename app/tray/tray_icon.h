#pragma once
// The tray icon triMain with its popup menu mnuPopUp, and the commands
// behind them. The icon and the menu belong to the settings window frmMain,
// like its controls; this object holds the commands.
//
// Mouse actions on the icon, as Qt reports them: a left click (Trigger)
// opens a new About window; a right click opens the menu; a double-click
// with any of the three buttons restores the application, which brings the
// windows that are already open to the front and never shows the settings
// window. A left double-click, being a second click as well, opens one more
// About window.

#include <QObject>
#include <QSystemTrayIcon>

class QAction;
class QMenu;
class QMouseEvent;
class QWidget;

namespace kestro {

class AboutWindows;

// The object name Qt gives the window that is the icon in an XEmbed tray.
inline constexpr const char* XEmbedIconWindowName = "QSystemTrayIconSys";

// When the icon shows: at once, or once a notification area is there to
// take it (see tray_presence.h).
enum class IconShown { kNow, kLater };

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  // Creates the menu and the icon, and shows the icon unless it is to show
  // later; the commands work either way.
  TrayIcon(QWidget& frmMain, AboutWindows& abouts, IconShown shown = IconShown::kNow);

  // Makes the icon, where it was to show later, and shows it. Only then:
  // Qt picks the kind of notification area an icon uses when the icon is
  // made, and keeps it.
  void ShowIcon();
  bool IconShowing() const { return triMain_ != nullptr && triMain_->isVisible(); }

  // Made at once unless it is to show later.
  QSystemTrayIcon& Icon() const { return *triMain_; }
  QMenu& Menu() const { return *mnuPopUp_; }

  void mnuSettingsClick();
  void mnuHomepageClick();
  void mnuEMailClick();
  void mnuAboutClick();
  void mnuExitClick();
  void triMainClick();
  void RestoreApplication();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateActions();
  void CreateTrayIcon();
  void Activated(QSystemTrayIcon::ActivationReason reason);
  // Whether a mouse event that `watched` received was over the icon.
  bool OnTheIcon(const QObject& watched, const QMouseEvent& click) const;

  QWidget& frmMain_;
  AboutWindows& abouts_;
  QMenu* mnuPopUp_ = nullptr;
  QSystemTrayIcon* triMain_ = nullptr;  // null until made
};

}  // namespace kestro
