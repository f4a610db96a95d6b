#include "app/tray/main_window.h"

#include <utility>

#include "engine/mapping_controller.h"

namespace kestro {

MainWindow::MainWindow(AboutWindows& abouts, MessageSink& messages,
                       std::function<std::string()> findDirectory)
    : messages_(messages),
      findDirectory_(std::move(findDirectory)),
      frmMain_(table_, messages, appDirectory_, [this] { Restart(); }),
      triMain_(frmMain_, abouts) {}

MainWindow::~MainWindow() {
  TearDownMappings(mappers_);
}

void MainWindow::FormCreate() {
  appDirectory_ = findDirectory_();
  frmMain_.Logic().Reload();
  Restart();
}

void MainWindow::Restart() {
  RestartMappings(table_, mappers_, messages_);
}

}  // namespace kestro
