#include "app/tray/tray_icon.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QMenu>
#include <QMouseEvent>
#include <QUrl>
#include <QWidget>
#include <string_view>

#include "app/tray/about_windows.h"
#include "app/tray/links.h"
#include "ui/event_guard.h"
#include "ui/failure_text.h"

namespace kestro {

namespace {

QString Text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

TrayIcon::TrayIcon(QWidget& frmMain, AboutWindows& abouts, IconShown shown)
    : frmMain_(frmMain), abouts_(abouts) {
  CreateActions();
  if (shown == IconShown::kNow) ShowIcon();
}

void TrayIcon::ShowIcon() {
  if (triMain_ == nullptr) CreateTrayIcon();
  triMain_->show();
}

void TrayIcon::CreateActions() {
  mnuPopUp_ = new QMenu(&frmMain_);
  mnuPopUp_->setObjectName(QStringLiteral("mnuPopUp"));
  const auto item = [this](const char* name, const QString& caption, void (TrayIcon::*command)()) {
    QAction* action = mnuPopUp_->addAction(caption);
    action->setObjectName(QString::fromLatin1(name));
    connect(action, &QAction::triggered, this, Guarded([this, command] { (this->*command)(); }));
  };
  const auto separator = [this](const char* name) {
    mnuPopUp_->addSeparator()->setObjectName(QString::fromLatin1(name));
  };
  item("mnuSettings", QStringLiteral("&Settings"), &TrayIcon::mnuSettingsClick);
  separator("N1");
  item("mnuHomepage", QStringLiteral("&Homepage"), &TrayIcon::mnuHomepageClick);
  item("mnuEMail", QStringLiteral("E-Mail"), &TrayIcon::mnuEMailClick);
  item("mnuAbout", QStringLiteral("&About"), &TrayIcon::mnuAboutClick);
  separator("N2");
  item("mnuExit", QStringLiteral("&Exit"), &TrayIcon::mnuExitClick);
}

void TrayIcon::CreateTrayIcon() {
  triMain_ = new QSystemTrayIcon(&frmMain_);
  triMain_->setObjectName(QStringLiteral("triMain"));
  triMain_->setIcon(QApplication::windowIcon());
  triMain_->setToolTip(Text(ApplicationTitle));
  triMain_->setContextMenu(mnuPopUp_);
  connect(
      triMain_, &QSystemTrayIcon::activated, this,
      [this](QSystemTrayIcon::ActivationReason reason) { RunGuarded([&] { Activated(reason); }); });
  // For the double-clicks that Qt does not report; see eventFilter.
  qApp->installEventFilter(this);
}

bool TrayIcon::eventFilter(QObject* watched, QEvent* event) {
  // Qt reports only a left double-click on the icon; one with the middle or
  // the right button restores the application all the same.
  if (event->type() == QEvent::MouseButtonDblClick) {
    const auto& click = *static_cast<const QMouseEvent*>(event);
    if ((click.button() == Qt::MiddleButton || click.button() == Qt::RightButton) &&
        OnTheIcon(*watched, click)) {
      RunGuarded([this] { RestoreApplication(); });
    }
  }
  return QObject::eventFilter(watched, event);
}

bool TrayIcon::OnTheIcon(const QObject& watched, const QMouseEvent& click) const {
  // In an XEmbed tray the icon is a window of Qt's own, made again when the
  // tray comes back (hence the application-wide filter).
  if (watched.objectName() == QLatin1String(XEmbedIconWindowName)) return true;
  // The first press of a right double-click opens the menu, which then
  // holds the mouse: the second press goes to the menu, over the icon (the
  // menu opens at the press, so its corner may cover that point too).
  return &watched == mnuPopUp_ && triMain_ != nullptr &&
         triMain_->geometry().contains(click.globalPosition().toPoint());
}

void TrayIcon::Activated(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      triMainClick();
      break;
    case QSystemTrayIcon::DoubleClick:
      // The second press of a double-click arrives as the double-click
      // alone; it is a click all the same.
      RestoreApplication();
      triMainClick();
      break;
    default:
      break;  // the context menu opens by itself; a middle click does nothing
  }
}

void TrayIcon::mnuSettingsClick() {
  // Nothing is reloaded: the window shows the table with its pending edits.
  frmMain_.show();
  frmMain_.raise();
  frmMain_.activateWindow();
}

void TrayIcon::mnuHomepageClick() {
  QDesktopServices::openUrl(QUrl(Text(HomepageAddress)));  // a failure is not reported
}

void TrayIcon::mnuEMailClick() {
  QDesktopServices::openUrl(QUrl(Text(EMailAddress)));
}

void TrayIcon::mnuAboutClick() {
  abouts_.OpenNew();
}

void TrayIcon::triMainClick() {
  mnuAboutClick();
}

void TrayIcon::mnuExitClick() {
  if (triMain_ != nullptr) triMain_->hide();
  // exit(), not quit(): quit() asks every window to close first, and the
  // settings window refuses.
  QCoreApplication::exit(0);
}

void TrayIcon::RestoreApplication() {
  // A tray program has no window of its own to restore. What is open is
  // brought back and to the front; what is hidden stays hidden.
  QWidget* front = nullptr;
  std::vector<QWidget*> windows;
  if (frmMain_.isVisible()) windows.push_back(&frmMain_);
  for (TfrmAbout* about : abouts_.Open()) windows.push_back(about);
  for (QWidget* window : windows) {
    if (!window->isVisible()) continue;
    if (window->isMinimized()) window->showNormal();
    window->raise();
    front = window;
  }
  if (front != nullptr) front->activateWindow();
}

}  // namespace kestro
