#include "app/tray/about_windows.h"

#include <algorithm>

namespace kestro {

AboutWindows::~AboutWindows() {
  for (const QPointer<TfrmAbout>& window : windows_) delete window.data();
}

TfrmAbout& AboutWindows::OpenNew() {
  // Forget the closed ones first, so the list does not grow with every
  // command.
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                [](const QPointer<TfrmAbout>& w) { return w.isNull(); }),
                 windows_.end());
  auto* window = new TfrmAbout();
  windows_.emplace_back(window);
  window->show();
  return *window;
}

std::vector<TfrmAbout*> AboutWindows::Open() const {
  std::vector<TfrmAbout*> open;
  for (const QPointer<TfrmAbout>& window : windows_) {
    if (!window.isNull()) open.push_back(window.data());
  }
  return open;
}

}  // namespace kestro
