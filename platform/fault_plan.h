#pragma once
// The fault plan: in the fault-injection build (KESTRO_FAULT_INJECTION, the
// `faults` preset) every system-call wrapper asks it first, and it can make
// the Nth call of one kind fail with an error that call really returns, so
// each failure path is taken on purpose. The wrappers reach it through
// fault_hook.h only, and only that build compiles it.

#include <array>
#include <cstdint>

namespace kestro::faults {

enum class Call : int {
  Socket,
  Bind,
  Listen,
  Accept,
  Connect,
  ConnectWatch,  // the wait of a connect made for an accepted client
  Receive,
  Send,
  Splice,
  Pipe,
  EpollCreate,
  EpollControl,
  EpollWait,
  Poll,
  EventCounter,
  Shutdown,
  Close,
  SetOption,
  Lookup,
  ThreadCreate,
};
inline constexpr int kCallKinds = static_cast<int>(Call::ThreadCreate) + 1;

// Counts one call of `call`. 0 lets it run; otherwise the errno value it
// must fail with (for Lookup: a getaddrinfo code, negative).
int Injected(Call call);

// The name a sweep uses for `call`, and back; false for an unknown name.
const char* NameOf(Call call);
bool CallNamed(const char* name, Call& call);

// The error a planned failure of `call` gives.
int ErrorOf(Call call);

// From now on the `index`th call of `call` (1 for the first) fails.
void Plan(Call call, std::int64_t index);
// Whether the planned failure has happened.
bool Fired();
// The calls of each kind so far.
std::array<std::int64_t, kCallKinds> Counts();

}  // namespace kestro::faults
