#include "app/tray/main_window.h"

#include <utility>

#include "engine/mapping_controller.h"

namespace kestro {

MainWindow::MainWindow(AboutWindows& abouts, MessageSink& messages,
                       std::function<SettingsHome()> findHome)
    : messages_(messages),
      findHome_(std::move(findHome)),
      frmMain_(table_, messages, home_, [this] { Restart(); }),
      triMain_(frmMain_, abouts) {}

MainWindow::~MainWindow() {
  TearDownMappings(mappers_);
}

void MainWindow::FormCreate() {
  home_ = findHome_();
  frmMain_.Logic().Reload();
  Restart();
}

void MainWindow::Restart() {
  RestartMappings(table_, mappers_, messages_);
}

}  // namespace kestro
