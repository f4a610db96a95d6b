#pragma once
// A message sink for the controller's tests: keeps what it is shown, and
// checks that every message comes with the caption "Error".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/message_sink.h"

namespace kestro::testing {

class RecordingMessages : public MessageSink {
 public:
  void ShowMessage(const std::string& text, const std::string& caption) override {
    EXPECT_EQ(caption, "Error");
    shown.push_back(text);
  }
  std::vector<std::string> shown;
};

}  // namespace kestro::testing
