#pragma once
// Opening the display. Without one the tray program cannot do anything, so
// instead of Qt's multi-line abort it says so in one line on stderr, names
// kestrod as the way to map ports without a desktop, and ends with
// ExitNoDisplay.

#include <QApplication>
#include <memory>

namespace kestro {

// nullptr after the reason was printed, when there is no display to open.
// `argc` must outlive the application object.
std::unique_ptr<QApplication> OpenDisplay(int& argc, char** argv);

}  // namespace kestro
