#include "app/tray/notification_area.h"

#include <QEventLoop>
#include <QSystemTrayIcon>
#include <QTimer>
#include <iostream>
#include <string>

#include "config/settings_file.h"

namespace kestro {

namespace {

constexpr std::chrono::milliseconds PollInterval{250};

long long Seconds(std::chrono::milliseconds time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time).count();
}

}  // namespace

bool WaitForNotificationArea(std::chrono::milliseconds grace) {
  if (QSystemTrayIcon::isSystemTrayAvailable()) return true;
  std::cerr << "Kestro Pro: no notification area yet; waiting up to " << Seconds(grace)
            << " s for one to appear." << std::endl;

  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool available = false;
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(PollInterval);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    available = QSystemTrayIcon::isSystemTrayAvailable();
    if (available || std::chrono::steady_clock::now() >= deadline) loop.quit();
  });
  poll.start();
  loop.exec();
  return available;
}

void ReportNoNotificationArea(std::chrono::milliseconds grace, MessageSink& messages) {
  std::cerr << "Kestro Pro: " << NoNotificationIconMessage << ": no notification area appeared"
            << " within " << Seconds(grace) << " s. To map ports without a desktop, run kestrod."
            << std::endl;
  messages.ShowMessage(std::string(NoNotificationIconMessage) +
                           "\n\nThis desktop shows no notification area for the program's icon."
                           " To map ports without one, run kestrod.",
                       std::string(ErrorCaption));
}

}  // namespace kestro
