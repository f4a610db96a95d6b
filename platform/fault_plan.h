#pragma once
// The fault plan: in the fault-injection build (KESTRO_FAULT_INJECTION, the
// `faults` preset) every system-call wrapper asks it first, and it can make
// the Nth call of one kind fail with an error that call really returns, so
// each failure path is taken on purpose. The wrappers reach it through
// fault_hook.h only, and only that build compiles it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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
  ReceiveBatch,  // recvmmsg
  SendBatch,     // sendmmsg
  Timer,         // timerfd_create
};
inline constexpr int kCallKinds = static_cast<int>(Call::Timer) + 1;

// Counts one call of `call`. 0 lets it run; otherwise the errno value it
// must fail with (for Lookup: a getaddrinfo code, negative).
int Injected(Call call);

// The name a sweep uses for `call`, and back; false for an unknown name.
const char* NameOf(Call call);
bool CallNamed(const char* name, Call& call);

// The errors a planned failure of `call` may give, in the order a sweep
// tries them: first what the call reports when the system runs short;
// then, where the call has one, an error that sends its caller down
// another path (EAGAIN after readiness was reported, a client gone before
// its accept).
std::vector<int> ErrorsOf(Call call);
// The first of them.
int ErrorOf(Call call);
// An error's symbol, as a sweep names it ("EAGAIN", "EAI_NONAME"), and back
// among the errors of `call`; false for one that is not among them.
std::string ErrorName(int error);
bool ErrorNamed(Call call, const std::string& name, int& error);

// From now on the `index`th call of `call` (1 for the first) fails with
// `error`; without one, with the call's first.
void Plan(Call call, std::int64_t index, int error);
void Plan(Call call, std::int64_t index);
// Whether the planned failure has happened.
bool Fired();
// The calls of each kind so far.
std::array<std::int64_t, kCallKinds> Counts();

}  // namespace kestro::faults
