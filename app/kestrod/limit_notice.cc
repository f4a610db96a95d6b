#include "app/kestrod/limit_notice.h"

namespace kestro {

void LimitNotice::Changed(bool full, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  full_ = full;
  if (full) {
    WriteReachedIfDue(now);
  } else if (told_) {
    out_ << "kestrod: accepting connections again" << std::endl;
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
  out_ << "kestrod: " << limit_ << " connections open, the limit; new clients wait" << std::endl;
  told_ = true;
  everTold_ = true;
  lastReached_ = now;
}

}  // namespace kestro
