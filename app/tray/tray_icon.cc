#include "app/tray/tray_icon.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QMenu>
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
      break;  // the context menu opens by itself; the middle button does nothing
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
