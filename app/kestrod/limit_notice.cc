#include "app/kestrod/limit_notice.h"

#include <string>

namespace kestro {

// One write for the whole line: the stream may share its output with the
// main thread's own lines, and a line written piece by piece could be cut
// by one of them.
void LimitNotice::WriteLine(const std::string& line) {
  const std::string withEnd = line + "\n";
  out_.write(withEnd.data(), static_cast<std::streamsize>(withEnd.size()));
  out_.flush();
}

void LimitNotice::Changed(bool full, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  full_ = full;
  if (full) {
    WriteReachedIfDue(now);
  } else if (told_) {
    WriteLine("kestrod: accepting connections again");
    told_ = false;
  }
}

void LimitNotice::Tick(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (full_) WriteReachedIfDue(now);
}

void LimitNotice::WriteReachedIfDue(Clock::time_point now) {
  if (told_) return;
  if (everTold_ && now - lastReached_ < std::chrono::seconds(1)) return;
  WriteLine("kestrod: " + std::to_string(limit_) +
            " connections open, the limit; new clients wait");
  told_ = true;
  everTold_ = true;
  lastReached_ = now;
}

}  // namespace kestro
