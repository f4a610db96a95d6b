#pragma once
// Tests that end a blocking call from another thread (a close, a send that
// wakes a wait) prove nothing unless the call had really begun to wait when
// the other thread acted: otherwise the call merely finds the socket closed
// or the data there, and a broken wake-up passes unseen. These helpers let
// the acting thread wait until its target sleeps inside the system call it
// means to interrupt, as /proc/self/task/<tid>/ reports it.

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestro::testing {

// The calling thread's id, as /proc/self/task names it.
inline pid_t ThisThreadId() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// System calls a socket wait, receive, send or accept sleeps in. The
// sanitizers' interceptors and the C library may pick either of a pair.
inline constexpr std::initializer_list<long> kWaitCalls = {SYS_poll, SYS_ppoll, SYS_select,
                                                           SYS_pselect6};
inline constexpr std::initializer_list<long> kReceiveCalls = {SYS_recvfrom, SYS_read, SYS_recvmsg};
inline constexpr std::initializer_list<long> kSendCalls = {SYS_sendto, SYS_write, SYS_sendmsg};
inline constexpr std::initializer_list<long> kAcceptCalls = {SYS_accept, SYS_accept4};

// A system call argument a blocked thread must show: its place (0 is the
// first) and its value.
struct CallArgument {
  int index;
  unsigned long value;
};

// True while thread `tid` of this process sleeps inside one of `calls`,
// with `arguments` (when given) among its arguments.
inline bool IsBlockedIn(pid_t tid, std::initializer_list<long> calls,
                        const std::vector<CallArgument>& arguments = {}) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(task + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which is in parentheses and may
  // itself hold blanks and parentheses.
  const std::size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos || nameEnd + 2 >= line.size()) return false;
  if (line[nameEnd + 2] != 'S') return false;  // running, or not in an interruptible sleep
  std::ifstream syscall(task + "/syscall");
  long number = -1;
  if (!(syscall >> number)) return false;  // "running"
  bool listed = false;
  for (long call : calls) listed = listed || call == number;
  if (!listed) return false;
  std::vector<unsigned long> values;
  for (std::string value; values.size() < 6 && syscall >> value;) {
    values.push_back(std::stoul(value, nullptr, 16));
  }
  for (const CallArgument& argument : arguments) {
    const auto index = static_cast<std::size_t>(argument.index);
    if (index >= values.size() || values[index] != argument.value) return false;
  }
  return true;
}

// How many threads of this process sleep inside one of `calls` (with
// `arguments`, as IsBlockedIn), for threads the test cannot name.
inline int ThreadsBlockedIn(std::initializer_list<long> calls,
                            const std::vector<CallArgument>& arguments = {}) {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    if (IsBlockedIn(static_cast<pid_t>(std::stol(entry->d_name)), calls, arguments)) ++count;
  }
  ::closedir(tasks);
  return count;
}

// Waits until thread `tid` sleeps inside one of `calls`; false when it did
// not within `limit` (a hang guard, not a measure of speed).
inline bool WaitUntilBlockedIn(pid_t tid, std::initializer_list<long> calls,
                               std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!IsBlockedIn(tid, calls)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Each thread of this process but the caller, with its voluntary context
// switches so far (one more every time it goes to sleep).
using ThreadSwitches = std::map<pid_t, long>;

// The other threads' switches when none of them runs now; nothing while one
// runs (or is about to: not in a sleep).
inline std::optional<ThreadSwitches> OthersAsleep() {
  ThreadSwitches switches;
  const pid_t self = ThisThreadId();
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return std::nullopt;
  bool asleep = true;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const auto tid = static_cast<pid_t>(std::stol(entry->d_name));
    if (tid == self) continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream stat(task + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // ended meanwhile
    const std::size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= line.size()) continue;
    if (line[nameEnd + 2] == 'R') asleep = false;
    std::ifstream status(task + "/status");
    for (std::string field; status >> field;) {
      if (field == "voluntary_ctxt_switches:") {
        status >> switches[tid];
        break;
      }
    }
  }
  ::closedir(tasks);
  if (!asleep) return std::nullopt;
  return switches;
}

// Waits until every other thread of this process sleeps and none woke
// between two looks: the process is at rest, each thread waiting for
// something to happen. Nothing when that did not come within `limit`
// (a hang guard, not a measure of speed).
inline std::optional<ThreadSwitches> WaitUntilOthersRest(
    std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::optional<ThreadSwitches> first = OthersAsleep();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::optional<ThreadSwitches> second = OthersAsleep();
    if (first && second && *first == *second) return second;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
  }
}

// After the caller did what wakes a thread of a process at rest (`before`):
// waits until one has woken (slept again, ended, or been made) and the
// process is at rest again, so that the woken thread has done what its
// wake-up asked of it. False when that did not come within `limit`.
inline bool WaitUntilOneWokeAndOthersRest(const ThreadSwitches& before,
                                          std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::optional<ThreadSwitches> now = WaitUntilOthersRest(limit);
    if (!now) return false;
    if (*now != before) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The thread that is to block marks itself (Mark, right before its call);
// the thread that acts on it waits for the mark and then for the block.
class BlockingThread {
 public:
  void Mark() { tid_.store(ThisThreadId()); }
  bool WaitUntilBlockedIn(std::initializer_list<long> calls,
                          std::chrono::seconds limit = std::chrono::seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (tid_.load() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return testing::WaitUntilBlockedIn(tid_.load(), calls, limit);
  }

 private:
  std::atomic<pid_t> tid_{0};
};

}  // namespace kestro::testing
