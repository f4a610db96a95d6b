/*
 * Counts system calls by kind across the whole process and makes one chosen call fail with a
 * chosen error. Plan arms a kind, an index and an error; Injected, reached through
 * KESTRO_FAULT_ERROR, counts each call and returns that error on the match, otherwise 0. The
 * counters and the fired flag are never reset here, so an index counts from the start of the
 * process.
 */
#include "platform/fault_plan.h"

#include <netdb.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kestro::faults {
namespace {

struct Entry {
  const char* name;
  int error;       // reported when the system runs short; EINTR for waits that restart
  int otherError;  // one that sends the caller elsewhere; 0 where there is none
};

// Rows are looked up by the enum's value, so their order must be that of Call; a swapped pair
// would still compile.
constexpr std::array<Entry, kCallKinds> kEntries = {{
    {"socket", EMFILE, 0},
    {"bind", EADDRINUSE, 0},
    {"listen", EADDRINUSE, 0},
    {"accept", EMFILE, ECONNABORTED},       // the client reset before its accept
    {"connect", ETIMEDOUT, EADDRNOTAVAIL},  // no local port left
    {"connect-watch", ENOMEM, EINTR},
    {"receive", ECONNRESET, EAGAIN},  // reported readable, and nothing there
    {"send", EPIPE, EAGAIN},
    {"splice", ENOMEM, EAGAIN},
    {"pipe", ENFILE, 0},
    {"epoll-create", EMFILE, 0},
    {"epoll-control", ENOSPC, 0},
    {"epoll-wait", EINTR, 0},
    {"poll", EINTR, ENOMEM},
    {"eventfd", EMFILE, 0},
    {"shutdown", ENOTCONN, 0},
    {"close", EIO, 0},
    {"set-option", ENOBUFS, 0},
    {"lookup", EAI_AGAIN, EAI_NONAME},
    {"thread-create", EAGAIN, 0},
    {"receive-batch", ENOMEM, EAGAIN},
    {"send-batch", ENOBUFS, EAGAIN},  // a full send queue: the datagrams are lost
    {"timer", EMFILE, 0},
}};

std::array<std::atomic<std::int64_t>, kCallKinds> g_counts{};
// -1 equals no kind, so nothing fails until a plan is made.
std::atomic<int> g_plannedCall{-1};
std::atomic<std::int64_t> g_plannedIndex{0};
std::atomic<int> g_plannedError{0};
std::atomic<bool> g_fired{false};

}  // namespace

int Injected(Call call) {
  const int kind = static_cast<int>(call);
  // Indexes start at 1, and the atomic add gives concurrent callers different ones, so a plan for
  // index 3 fails the third call alone.
  const std::int64_t index = g_counts[kind].fetch_add(1) + 1;
  if (kind != g_plannedCall.load() || index != g_plannedIndex.load()) return 0;
  g_fired.store(true);
  return g_plannedError.load();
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

std::vector<int> ErrorsOf(Call call) {
  const Entry& entry = kEntries[static_cast<int>(call)];
  if (entry.otherError == 0) return {entry.error};
  return {entry.error, entry.otherError};
}

int ErrorOf(Call call) {
  return kEntries[static_cast<int>(call)].error;
}

std::string ErrorName(int error) {
  // The lookup's codes are getaddrinfo's, which have no errno symbol.
  if (error == EAI_AGAIN) return "EAI_AGAIN";
  if (error == EAI_NONAME) return "EAI_NONAME";
  const char* name = ::strerrorname_np(error);
  return name != nullptr ? name : std::to_string(error);
}

// Only errors listed for this call are accepted: "EPIPE" fits send but not bind, and on false
// `error` is left untouched.
bool ErrorNamed(Call call, const std::string& name, int& error) {
  for (const int candidate : ErrorsOf(call)) {
    if (ErrorName(candidate) == name) {
      error = candidate;
      return true;
    }
  }
  return false;
}

void Plan(Call call, std::int64_t index, int error) {
  g_plannedError.store(error);
  g_plannedIndex.store(index);
  // The kind is stored last because Injected tests it first: a thread that sees a first plan's
  // kind also sees its index and error.
  g_plannedCall.store(static_cast<int>(call));
}

void Plan(Call call, std::int64_t index) {
  Plan(call, index, ErrorOf(call));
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
