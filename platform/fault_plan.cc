#include "platform/fault_plan.h"

#include <netdb.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kestro::faults {
namespace {

struct Entry {
  const char* name;
  int error;
};

// One error each call really reports under pressure; EINTR for the waits
// that restart after a signal, so their restart is what is tested.
constexpr std::array<Entry, kCallKinds> kEntries = {{
    {"socket", EMFILE},       {"bind", EADDRINUSE},
    {"listen", EADDRINUSE},   {"accept", EMFILE},
    {"connect", ETIMEDOUT},   {"connect-watch", ENOMEM},
    {"receive", ECONNRESET},  {"send", EPIPE},
    {"splice", ENOMEM},       {"pipe", ENFILE},
    {"epoll-create", EMFILE}, {"epoll-control", ENOSPC},
    {"epoll-wait", EINTR},    {"poll", EINTR},
    {"eventfd", EMFILE},      {"shutdown", ENOTCONN},
    {"close", EIO},           {"set-option", ENOBUFS},
    {"lookup", EAI_AGAIN},    {"thread-create", EAGAIN},
}};

std::array<std::atomic<std::int64_t>, kCallKinds> g_counts{};
std::atomic<int> g_plannedCall{-1};
std::atomic<std::int64_t> g_plannedIndex{0};
std::atomic<bool> g_fired{false};

}  // namespace

int Injected(Call call) {
  const int kind = static_cast<int>(call);
  const std::int64_t index = g_counts[kind].fetch_add(1) + 1;
  if (kind != g_plannedCall.load() || index != g_plannedIndex.load()) return 0;
  g_fired.store(true);
  return kEntries[kind].error;
}

const char* NameOf(Call call) {
  return kEntries[static_cast<int>(call)].name;
}

bool CallNamed(const char* name, Call& call) {
  for (int kind = 0; kind < kCallKinds; ++kind) {
    if (std::strcmp(kEntries[kind].name, name) == 0) {
      call = static_cast<Call>(kind);
      return true;
    }
  }
  return false;
}

int ErrorOf(Call call) {
  return kEntries[static_cast<int>(call)].error;
}

void Plan(Call call, std::int64_t index) {
  g_plannedIndex.store(index);
  g_plannedCall.store(static_cast<int>(call));
}

bool Fired() {
  return g_fired.load();
}

std::array<std::int64_t, kCallKinds> Counts() {
  std::array<std::int64_t, kCallKinds> counts{};
  for (int kind = 0; kind < kCallKinds; ++kind) counts[kind] = g_counts[kind].load();
  return counts;
}

}  // namespace kestro::faults
