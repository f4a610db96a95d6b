#pragma once
// A LineSink for tests: keeps every line with its stream.

#include <string>
#include <utility>
#include <vector>

#include "app/kestrod/output/line_sink.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kestro::testing {

class RecordedLines : public LineSink {
 public:
  void Write(Stream stream, const std::string& line) override {
    MutexLock lock(mutex_);
    lines_.emplace_back(stream, line);
  }

  // The lines written to `stream`, in order.
  std::vector<std::string> Of(Stream stream) {
    MutexLock lock(mutex_);
    std::vector<std::string> of;
    for (const auto& [to, line] : lines_) {
      if (to == stream) of.push_back(line);
    }
    return of;
  }

 private:
  Mutex mutex_;
  std::vector<std::pair<Stream, std::string>> lines_ GUARDED_BY(mutex_);
};

}  // namespace kestro::testing
