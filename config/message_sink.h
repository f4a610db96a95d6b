#pragma once
// Where the configuration layer shows its modal message boxes (OK button
// only, no icon). The user interface implements it; keeping it free of any
// toolkit lets the loader, the saver and the engine be tested without one.

#include <string>

namespace kestro {

class MessageSink {
 public:
  virtual ~MessageSink() = default;

  // Shows the message and returns once the user has dismissed it.
  virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
};

}  // namespace kestro
