/*
 * Start-up and the settings window's callback share one path, which runs the mappings from table_
 * and passes on the result.
 */
#include "app/tray/main_window.h"

#include <utility>

namespace kestro {

MainWindow::MainWindow(AboutWindows& abouts, MessageSink& messages,
                       std::function<SettingsHome()> findHome, IconShown shown)
    : messages_(messages),
      findHome_(std::move(findHome)),
      frmMain_(table_, messages, home_, [this] { Restart(); }),
      triMain_(frmMain_, abouts, shown) {}

MainWindow::~MainWindow() {
  // Members are destroyed in reverse order, so without this the icon and window would go before
  // mappers_.
  TearDownMappings(mappers_);
}

void MainWindow::FormCreate() {
  home_ = findHome_();
  frmMain_.Logic().Reload();
  Restart();
}

void MainWindow::Restart() {
  const RestartResult result = RestartMappings(table_, mappers_, messages_);
  // Calling an empty std::function would throw.
  if (OnRestarted) OnRestarted(result);
}

}  // namespace kestro
