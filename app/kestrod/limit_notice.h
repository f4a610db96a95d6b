#pragma once
// The stderr lines that tell an operator that --max-connections holds
// clients back, and that accepting has resumed: at most one pair a second,
// so a limit that is reached and left many times a second does not flood
// the log. A "reached" line held back is written by the next Tick if the
// limit still holds then, so the last line always tells the state.
//
// Thread safe: the gate reports from listener and peer threads, the main
// thread ticks.

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>

namespace kestro {

class LimitNotice {
 public:
  using Clock = std::chrono::steady_clock;

  LimitNotice(std::ostream& out, int limit) : out_(out), limit_(limit) {}
  LimitNotice(const LimitNotice&) = delete;
  LimitNotice& operator=(const LimitNotice&) = delete;

  // The gate has become full (true) or has a place again (false).
  void Changed(bool full, Clock::time_point now = Clock::now());
  // Writes a held-back "reached" line once a second has passed.
  void Tick(Clock::time_point now = Clock::now());

 private:
  void WriteReachedIfDue(Clock::time_point now);
  void WriteLine(const std::string& line);

  std::ostream& out_;
  const int limit_;
  std::mutex mutex_;
  bool full_ = false;
  bool told_ = false;  // the last line written says "reached"
  bool everTold_ = false;
  Clock::time_point lastReached_{};
};

}  // namespace kestro
