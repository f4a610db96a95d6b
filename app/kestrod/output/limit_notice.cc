#include "app/kestrod/output/limit_notice.h"

namespace kestro {

void LimitNotice::Changed(GateState state, Clock::time_point now) {
  MutexLock lock(mutex_);
  full_ = state == GateState::kFull;
  if (full_) {
    WriteReachedIfDue(now);
  } else if (told_) {
    lines_->Write(Stream::kErr, "kestrod: accepting connections again");
    told_ = false;
  }
}

void LimitNotice::Tick(Clock::time_point now) {
  MutexLock lock(mutex_);
  if (full_) WriteReachedIfDue(now);
}

void LimitNotice::WriteReachedIfDue(Clock::time_point now) {
  if (told_) return;
  if (everTold_ && now - lastReached_ < std::chrono::seconds(1)) return;
  lines_->Write(Stream::kErr, "kestrod: " + std::to_string(limit_) +
                                  " connections open, the limit; new clients wait");
  told_ = true;
  everTold_ = true;
  lastReached_ = now;
}

}  // namespace kestro
