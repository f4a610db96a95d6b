#pragma once
// The one socket stack of the process. It exists exactly while at least one
// network component exists: the first user creates it, the last one to leave
// destroys it, all under one process-wide lock so the count stays exact and
// only one stack object ever exists.

#include <memory>

#include "net/stack/stack.h"

namespace kestro {

// The current stack; null while nobody uses it. Callers hold a use
// (a live network component), so the stack cannot go away under them.
TIdStack* GlobalStack();
int GlobalStackUsers();

// Takes one use, creating the stack with CreatePlatformStack() when it is
// the first. When creation raises, nothing changes and the exception passes.
void AcquireGlobalStack();
// Gives one use back; the last one destroys the stack.
void ReleaseGlobalStack();

// The function that makes the stack: CreatePlatformStack unless replaced.
// Tests replace it, while no stack exists, to count or fail creations;
// returns the previous one.
using StackFactory = std::unique_ptr<TIdStack> (*)();
StackFactory SetStackFactory(StackFactory factory);

// Holds one use for its lifetime (tests, and code outside any component).
class ScopedStackUse {
 public:
  ScopedStackUse() { AcquireGlobalStack(); }
  ~ScopedStackUse() { ReleaseGlobalStack(); }
  ScopedStackUse(const ScopedStackUse&) = delete;
  ScopedStackUse& operator=(const ScopedStackUse&) = delete;
};

}  // namespace kestro
