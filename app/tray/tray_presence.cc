#include "app/tray/tray_presence.h"

#include <chrono>
#include <iostream>

#include "app/tray/main_window.h"

namespace kestro {

TrayPresence::TrayPresence(MainWindow& main, NotificationArea found) : main_(main) {
  if (found == NotificationArea::kPresent) return;  // the icon shows already
  std::cerr << "Kestro Pro: this desktop shows no notification area; the program shows a "
               "window instead. Minimise it to put it away."
            << std::endl;
  window_ = std::make_unique<IconWindow>(main_.Tray());
  main_.OnRestarted = [this](const RestartResult& result) {
    if (window_) window_->ShowMappings(result);
  };
  window_->show();
  poll_.setInterval(std::chrono::seconds(1));
  connect(&poll_, &QTimer::timeout, this, &TrayPresence::LookAgain);
  poll_.start();
}

TrayPresence::~TrayPresence() {
  main_.OnRestarted = nullptr;
}

void TrayPresence::LookAgain() {
  // Not while the window asks whether to end the program: the question is
  // the window's, and the answer still to come.
  if (window_->Asking()) return;
  // A host that refuses the icon leaves the window in place: the program
  // runs well as it is, and a host that comes up may accept it later.
  if (LookForNotificationArea() != NotificationArea::kPresent) return;
  poll_.stop();
  main_.Tray().ShowIcon();
  window_.reset();
  std::cerr << "Kestro Pro: a notification area appeared; the icon is there now." << std::endl;
}

}  // namespace kestro
