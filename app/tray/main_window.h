#pragma once
// The main window object: the one mapping table, the mappers that run it,
// the settings window that edits it, and the tray icon. Building it shows
// the tray icon; FormCreate then loads the settings and starts the
// mappings. Destroying it tears the mappers down first (which blocks until
// their threads are gone), then the icon and the window go.

#include <functional>
#include <string>

#include "app/tray/tray_icon.h"
#include "config/mapping_table.h"
#include "config/message_sink.h"
#include "platform/component.h"
#include "ui/settings_window.h"

namespace kestro {

class AboutWindows;

class MainWindow {
 public:
  // `findDirectory` gives the settings file's home at start-up: the
  // executable's directory in the program, a scratch directory in tests.
  MainWindow(AboutWindows& abouts, MessageSink& messages,
             std::function<std::string()> findDirectory);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow();

  // The start-up sequence: the directory, the settings, the mappings.
  void FormCreate();

  TfrmMain& SettingsWindow() { return frmMain_; }
  TrayIcon& Tray() { return triMain_; }
  Component& Mappers() { return mappers_; }

 private:
  void Restart();

  MessageSink& messages_;
  std::function<std::string()> findDirectory_;
  std::string appDirectory_;  // empty until FormCreate
  MappingTable table_;
  Component mappers_{nullptr};
  TfrmMain frmMain_;
  TrayIcon triMain_;
};

}  // namespace kestro
