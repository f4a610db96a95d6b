#pragma once
// A LineSink for tests: keeps every line with its stream.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/kestrod/line_sink.h"

namespace kestro::testing {

class RecordedLines : public LineSink {
 public:
  void Write(Stream stream, const std::string& line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(stream, line);
  }

  // The lines written to `stream`, in order.
  std::vector<std::string> Of(Stream stream) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> of;
    for (const auto& [to, line] : lines_) {
      if (to == stream) of.push_back(line);
    }
    return of;
  }
  // How many lines were written in all, to either stream.
  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<Stream, std::string>> lines_;
};

}  // namespace kestro::testing
