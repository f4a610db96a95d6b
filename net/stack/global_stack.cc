#include "net/stack/global_stack.h"

#include <atomic>
#include <mutex>

#include "net/stack/exceptions.h"

namespace kestro {

namespace {

// All constant-initialised: usable from any static constructor or
// destructor. A stack still in use at exit is left to the process's end
// rather than destroyed under threads that may still use it.
std::mutex g_mutex;  // guards g_users, g_factory and every change of g_stack
std::atomic<TIdStack*> g_stack{nullptr};
int g_users = 0;
StackFactory g_factory = &CreatePlatformStack;

}  // namespace

TIdStack* GlobalStack() {
  return g_stack.load(std::memory_order_acquire);
}

int GlobalStackUsers() {
  std::lock_guard lock(g_mutex);
  return g_users;
}

void AcquireGlobalStack() {
  std::lock_guard lock(g_mutex);
  if (g_users == 0) {
    // Made before anything changes: if this raises, the count and the
    // pointer stay as they were and the next user tries again.
    std::unique_ptr<TIdStack> stack = g_factory();
    if (!stack) throw EIdStackInitializationFailed();
    g_stack.store(stack.release(), std::memory_order_release);
  }
  ++g_users;
}

void ReleaseGlobalStack() {
  std::lock_guard lock(g_mutex);
  if (g_users == 0) return;  // an unpaired release has nothing to give back
  if (--g_users == 0) delete g_stack.exchange(nullptr, std::memory_order_acq_rel);
}

StackFactory SetStackFactory(StackFactory factory) {
  std::lock_guard lock(g_mutex);
  const StackFactory previous = g_factory;
  g_factory = factory != nullptr ? factory : &CreatePlatformStack;
  return previous;
}

}  // namespace kestro
