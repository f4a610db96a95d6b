#include "app/kestrod/log_queue.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>

namespace kestro {

namespace {

using Clock = std::chrono::steady_clock;

// The writer notices the deadline in its own wait; Close waits this much
// longer for it to say so before it leaves the writer behind.
constexpr std::chrono::milliseconds kGrace{100};

std::string DroppedNote(std::size_t dropped) {
  return "kestrod: " + std::to_string(dropped) + " log lines dropped\n";
}

// One or more whole lines with their line ends: a line and the note of
// lines dropped before it.
struct Entry {
  std::string text;
  std::size_t lines = 1;
};

enum class Outcome { Written, Failed, TimedOut };

}  // namespace

struct LogQueue::State {
  State(int output, std::size_t limit) : fd(output), capacity(limit) {
    wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~State() { ::close(wake); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Waits until fd takes more bytes, or until the deadline of a closing
  // queue has passed.
  Outcome WaitWritable();
  Outcome WriteAll(std::string_view bytes);

  const int fd;
  const std::size_t capacity;
  int wake = -1;  // an eventfd Close makes readable, to end a wait without a deadline

  std::mutex mutex;
  std::condition_variable queued;  // a line came in, or closing was set
  std::condition_variable ended;   // finished was set
  // An entry leaves only once written, so the queue's length is what waits
  // for the output.
  std::deque<Entry> entries;
  std::size_t dropped = 0;
  bool closing = false;
  bool finished = false;
  Clock::time_point deadline;
};

Outcome LogQueue::State::WaitWritable() {
  for (;;) {
    int timeout = -1;
    bool closingNow = false;
    {
      std::lock_guard lock(mutex);
      closingNow = closing;
      if (closingNow) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Outcome::TimedOut;
        timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
      }
    }
    // Once closing, the eventfd stays readable: only the output is watched,
    // until the deadline.
    pollfd watched[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(watched, closingNow ? 1 : 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Outcome::Failed;
    }
    // Writable, or an error (a reader gone, a closed descriptor) that the
    // write then reports.
    if (watched[0].revents != 0) return Outcome::Written;
    // Woken by Close, or its deadline passed: look again.
  }
}

Outcome LogQueue::State::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    if (const Outcome waited = WaitWritable(); waited != Outcome::Written) return waited;
    // A pipe that reports room has room for PIPE_BUF bytes, so this write
    // does not block on a pipe that stalls.
    const ssize_t written =
        ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return Outcome::Failed;
  }
  return Outcome::Written;
}

LogQueue::LogQueue(int fd, std::size_t capacity) : state_(std::make_shared<State>(fd, capacity)) {
  writer_ = std::thread([state = state_] { Run(state); });
}

LogQueue::~LogQueue() {
  Close(kFlushTime);
}

bool LogQueue::Push(const std::string& line) {
  Entry entry{line + "\n"};
  std::lock_guard lock(state_->mutex);
  if (state_->closing) return false;
  if (state_->entries.size() >= state_->capacity) {
    ++state_->dropped;
    return false;
  }
  if (state_->dropped > 0) {
    entry.text.insert(0, DroppedNote(state_->dropped));
    entry.lines += state_->dropped;
    state_->dropped = 0;
  }
  state_->entries.push_back(std::move(entry));
  state_->queued.notify_one();
  return true;
}

std::size_t LogQueue::WaitingCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

std::size_t LogQueue::DroppedCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

std::size_t LogQueue::Close(Clock::time_point deadline) {
  if (closed_) return unwritten_;
  closed_ = true;
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->deadline = deadline;
    if (state_->dropped > 0) {
      state_->entries.push_back(Entry{DroppedNote(state_->dropped), state_->dropped});
      state_->dropped = 0;
    }
    state_->queued.notify_one();
  }
  const std::uint64_t one = 1;
  if (::write(state_->wake, &one, sizeof one) < 0) {
    // Cannot fail: one write cannot overflow the eventfd's counter.
  }
  bool finished = false;
  {
    std::unique_lock lock(state_->mutex);
    finished =
        state_->ended.wait_until(lock, deadline + kGrace, [this] { return state_->finished; });
    unwritten_ = state_->entries.size();
  }
  // A writer that did not finish is stuck inside a write to an output that
  // never takes the rest (a terminal on hold, say). It holds the state
  // itself, and the program's end takes it along.
  if (finished) {
    writer_.join();
  } else {
    writer_.detach();
  }
  return unwritten_;
}

void LogQueue::Run(const std::shared_ptr<State>& state) {
  // A write to a pipe whose reader has gone raises SIGPIPE at this thread;
  // blocked here, it cannot end the program, and the write fails instead.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  std::string batch;
  for (;;) {
    std::size_t count = 0;
    {
      std::unique_lock lock(state->mutex);
      state->queued.wait(lock, [&] { return !state->entries.empty() || state->closing; });
      if (state->entries.empty()) break;
      // Whole entries, up to PIPE_BUF bytes, and at least one.
      batch.clear();
      for (const Entry& entry : state->entries) {
        if (count > 0 && batch.size() + entry.text.size() > PIPE_BUF) break;
        batch += entry.text;
        ++count;
      }
    }
    const Outcome outcome = state->WriteAll(batch);
    if (outcome == Outcome::TimedOut) break;
    std::lock_guard lock(state->mutex);
    const auto end = state->entries.begin() + static_cast<std::ptrdiff_t>(count);
    if (outcome == Outcome::Failed) {
      // The output refused the batch (its reader is gone, the disk is
      // full): its lines count as dropped, and the next line that gets
      // through says so. The program goes on serving either way.
      for (auto entry = state->entries.begin(); entry != end; ++entry) {
        state->dropped += entry->lines;
      }
    }
    state->entries.erase(state->entries.begin(), end);
  }
  std::lock_guard lock(state->mutex);
  state->finished = true;
  state->ended.notify_all();
}

}  // namespace kestro
