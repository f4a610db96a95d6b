// Kestro Pro: the tray program. It starts hidden with only its icon in the
// notification area (or, on a desktop without one, a small window in its
// place), keeps running until Exit, and ends with exit code 0 (see
// exit_codes.h for the two desktop checks).

#include <signal.h>

#include <QApplication>
#include <exception>
#include <iostream>
#include <string>

#include "app/tray/about_windows.h"
#include "app/tray/display.h"
#include "app/tray/exit_codes.h"
#include "app/tray/main_window.h"
#include "app/tray/notification_area.h"
#include "app/tray/program_icon.h"
#include "app/tray/tray_presence.h"
#include "config/settings_home.h"
#include "engine/descriptor_limit.h"
#include "platform/app_directory.h"
#include "ui/dialog_messages.h"
#include "ui/failure_text.h"

int main(int argc, char** argv) {
  using namespace kestro;
  try {
    ::signal(SIGPIPE, SIG_IGN);  // the engine's sends never raise it; this covers anything else
    RaiseDescriptorLimit();

    const std::unique_ptr<QApplication> application = OpenDisplay(argc, argv);
    if (!application) return ExitNoDisplay;
    // Closing a window never ends the program; only Exit does. Windows are
    // not shown until asked for, so the settings window starts hidden.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QString::fromUtf8(
        ApplicationTitle.data(), static_cast<qsizetype>(ApplicationTitle.size())));
    QApplication::setWindowIcon(ProgramIcon());

    DialogMessages messages;
    if (QGuiApplication::primaryScreen() == nullptr) {
      ReportNoWindow(messages);
      return ExitNoNotificationArea;
    }
    const NotificationArea area = LookForNotificationArea();
    if (area == NotificationArea::kRefuses) {
      ReportIconRefused(messages);
      return ExitNoNotificationArea;
    }

    AboutWindows abouts;
    MainWindow frmMain(
        abouts, messages, [] { return ChooseSettingsHome(AppDirectory()); },
        area == NotificationArea::kPresent ? IconShown::kNow : IconShown::kLater);
    // Before the mappings start, so that a window standing in for the icon
    // shows how they went.
    TrayPresence presence(frmMain, area);
    frmMain.FormCreate();
    QApplication::exec();
    return 0;
  } catch (const std::exception& e) {
    // A failure outside every event handler ends the program with 0, as any
    // orderly end does; the terminal learns why.
    std::cerr << "Kestro Pro: " << e.what() << std::endl;
    return 0;
  } catch (...) {
    return 0;
  }
}
