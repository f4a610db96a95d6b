#pragma once
// The stderr lines that tell an operator that --max-connections holds
// clients back, and that accepting has resumed: at most one pair a second,
// so a limit that is reached and left many times a second does not flood
// the log. A "reached" line held back is written by the next Tick if the
// limit still holds then, so the last line always tells the state.
//
// Thread safe: the gate reports from listener and peer threads, the main
// thread ticks. The lines are handed to the sink under the notice's own
// lock, which keeps them in order; the sink never waits for its output.

#include <chrono>
#include <memory>
#include <string>

#include "app/kestrod/output/line_sink.h"
#include "net/server/connection_gate.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kestro {

class LimitNotice {
 public:
  using Clock = std::chrono::steady_clock;

  LimitNotice(std::shared_ptr<LineSink> lines, int limit)
      : lines_(std::move(lines)), limit_(limit) {}
  LimitNotice(const LimitNotice&) = delete;
  LimitNotice& operator=(const LimitNotice&) = delete;

  // What the gate tells (ConnectionGate::OnFullChange).
  void Changed(GateState state, Clock::time_point now = Clock::now()) EXCLUDES(mutex_);
  // Writes a held-back "reached" line once a second has passed.
  void Tick(Clock::time_point now = Clock::now()) EXCLUDES(mutex_);

 private:
  void WriteReachedIfDue(Clock::time_point now) REQUIRES(mutex_);

  const std::shared_ptr<LineSink> lines_;
  const int limit_;
  Mutex mutex_;
  bool full_ GUARDED_BY(mutex_) = false;
  bool told_ GUARDED_BY(mutex_) = false;  // the last line written says "reached"
  bool everTold_ GUARDED_BY(mutex_) = false;
  Clock::time_point lastReached_ GUARDED_BY(mutex_){};
};

}  // namespace kestro
