#pragma once
// The program's own message boxes: modal, an OK button only, no icon.

#include "config/message_sink.h"

namespace kestro {

class DialogMessages : public MessageSink {
 public:
  void ShowMessage(const std::string& text, const std::string& caption) override;
};

}  // namespace kestro
