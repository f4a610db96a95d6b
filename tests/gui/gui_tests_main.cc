// Runs the GUI test suites under Qt's offscreen platform: `gui_tests` runs
// them all, `gui_tests <suite> [QtTest options]` one of them.

#include <QApplication>
#include <QTest>
#include <cstring>
#include <iostream>
#include <vector>

#include "app/tray/program_icon.h"
#include "tests/gui/suites.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // As the program does at start-up: the About window shows this icon, and
  // closing a window never ends the application.
  QApplication::setWindowIcon(kestro::ProgramIcon());
  QApplication::setQuitOnLastWindowClosed(false);

  const auto& suites = kestro::testing::Suites();
  std::vector<char*> arguments(argv, argv + argc);
  std::vector<std::string> chosen;
  if (arguments.size() > 1 && suites.count(arguments[1]) != 0) {
    chosen.push_back(arguments[1]);
    arguments.erase(arguments.begin() + 1);
  } else {
    for (const auto& [name, factory] : suites) chosen.push_back(name);
  }

  int failures = 0;
  for (const std::string& name : chosen) {
    const auto suite = suites.at(name)();
    failures += QTest::qExec(suite.get(), static_cast<int>(arguments.size()), arguments.data());
  }
  return failures == 0 ? 0 : 1;
}
