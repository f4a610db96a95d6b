#pragma once
// Makes the process's socket stack one of a test's own kind (a subclass of
// the platform stack that fails or records some calls) for the life of the
// object. No stack may exist when it is made: the kind applies to the next
// stack created.

#include <memory>

#include "net/stack/global_stack.h"

namespace kestro::testing {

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
