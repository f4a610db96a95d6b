#pragma once
// The About windows: a new one for every About command, none of them modal.
// A closed one destroys itself; those still open when the program ends are
// destroyed here, with the application.

#include <QPointer>
#include <vector>

#include "ui/about_window.h"

namespace kestro {

class AboutWindows {
 public:
  AboutWindows() = default;
  AboutWindows(const AboutWindows&) = delete;
  AboutWindows& operator=(const AboutWindows&) = delete;
  ~AboutWindows();

  // Makes and shows a new About window; returns at once.
  TfrmAbout& OpenNew();

  // The windows not yet closed, oldest first.
  std::vector<TfrmAbout*> Open() const;

 private:
  std::vector<QPointer<TfrmAbout>> windows_;
};

}  // namespace kestro
