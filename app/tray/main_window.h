#pragma once
// The main window object: the one mapping table, the mappers that run it,
// the settings window that edits it, and the tray icon. Building it shows
// the tray icon; FormCreate then loads the settings and starts the
// mappings. Destroying it tears the mappers down first (which blocks until
// their threads are gone), then the icon and the window go.

#include <functional>

#include "app/tray/tray_icon.h"
#include "config/mapping_table.h"
#include "config/message_sink.h"
#include "config/settings_home.h"
#include "engine/mapping_controller.h"
#include "platform/component.h"
#include "ui/settings_window.h"

namespace kestro {

class AboutWindows;

class MainWindow {
 public:
  // `findHome` gives the settings file's home at start-up: beside the
  // executable or in the user's configuration folder in the program (see
  // settings_home.h), a scratch directory in tests. Start-up, Cancel and OK
  // all use that one choice.
  MainWindow(AboutWindows& abouts, MessageSink& messages, std::function<SettingsHome()> findHome,
             IconShown shown = IconShown::kNow);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow();

  // The start-up sequence: the directory, the settings, the mappings.
  void FormCreate();

  TfrmMain& SettingsWindow() { return frmMain_; }
  TrayIcon& Tray() { return triMain_; }
  Component& Mappers() { return mappers_; }

  // Told after every start of the mappings (start-up and OK) how many are
  // active and how many failed.
  std::function<void(const RestartResult& result)> OnRestarted;

 private:
  void Restart();

  MessageSink& messages_;
  std::function<SettingsHome()> findHome_;
  SettingsHome home_;  // empty until FormCreate
  MappingTable table_;
  Component mappers_{nullptr};
  TfrmMain frmMain_;
  TrayIcon triMain_;
};

}  // namespace kestro
