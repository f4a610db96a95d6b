#pragma once
// Makes the process's socket stack one of a test's own kind (a subclass of
// the platform stack that fails or records some calls) for the life of the
// object. No stack may exist when it is made: the kind applies to the next
// stack created.

#include <chrono>
#include <memory>
#include <thread>

#include "net/stack/global_stack.h"

namespace kestro::testing {

// Whether the process's socket stack is gone, waiting a while for it: the
// last connection of a test that has just ended may still be going away on
// its own thread, with the stack in use until it is gone.
inline bool NoStackLeft() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (GlobalStack() != nullptr) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

template <typename Stack>
class ScopedStackKind {
 public:
  ScopedStackKind()
      : saved_(SetStackFactory(
            []() -> std::unique_ptr<TIdStack> { return std::make_unique<Stack>(); })) {}
  ~ScopedStackKind() { SetStackFactory(saved_); }
  ScopedStackKind(const ScopedStackKind&) = delete;
  ScopedStackKind& operator=(const ScopedStackKind&) = delete;

 private:
  StackFactory saved_;
};

}  // namespace kestro::testing
