#pragma once
// Waiting helpers for tests with real threads. Every wait has a deadline that
// only stops a hang; no test measures time. Changes notify under the lock, so
// a waiter may destroy the object as soon as its wait has returned.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestro::test_support {

inline constexpr std::chrono::seconds kHangGuard{60};

// A condition that becomes true once.
class Event {
 public:
  void Set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  [[nodiscard]] bool Wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [this] { return set_; });
  }
  bool IsSet() {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// A count that threads raise and tests wait on.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    ++value_;
    changed_.notify_all();
  }
  [[nodiscard]] bool WaitForAtLeast(int value) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return value_ >= value; });
  }
  int Value() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int value_ = 0;
};

}  // namespace kestro::test_support
