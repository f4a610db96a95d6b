#include "app/kestrod/output/log_queue.h"

#include "app/kestrod/output/system_reason.h"

#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <limits>
#include <stdexcept>

#include "net/stack/epoll_set.h"
#include "net/stack/error_numbers.h"
#include "net/stack/sockets_ops.h"
#include "platform/mutex.h"

namespace kestro {

namespace {

using Clock = std::chrono::steady_clock;

// The writer notices the deadline in its own wait; Close waits this much
// longer for it to say so before it leaves the writer behind.
constexpr std::chrono::milliseconds kGrace{100};
// How long the lines after a woken writer's first one may gather: a
// connection's lines (accepted, connected, closed) and those of its
// neighbours then cost one wake-up and one write together instead of one
// each, at a delay nobody reading a log notices.
constexpr std::chrono::milliseconds kGatherTime{10};

constexpr std::size_t kStreams = 2;

std::size_t Index(Stream stream) {
  return static_cast<std::size_t>(stream);
}

std::string DroppedNote(std::size_t dropped) {
  return "kestrod: " + std::to_string(dropped) + " log lines dropped\n";
}

// One or more whole lines with their line ends: a line and the note of
// lines dropped before it.
struct Entry {
  std::string text;
  std::size_t lines = 1;
  std::uint64_t order = 0;  // its place among the lines of both streams
};

// One output as the writer sees it; once the queue is made, only the
// writer thread touches it.
struct Output {
  int fd = -1;
  bool watched = false;  // in the epoll set; see Watch
  bool ready = false;    // takes more, as far as this round found out
  std::size_t sent = 0;  // bytes of the stream's first entry already written
};

// What the writer found at the start of a round: which streams have lines,
// and how long it may wait for an output to take more.
struct Round {
  std::array<bool, kStreams> pending{};
  int timeoutMs = -1;
  bool done = false;  // closing, and all is written or the deadline passed
};

}  // namespace

struct LogQueue::State {
  State(int out, int err, std::size_t limit);

  // The writer thread: rounds of a look at the queues, a wait for room and
  // one write, until Close ends them.
  void Run();
  Round Look() EXCLUDES(mutex);
  // True when the wait was ended by a line for an output that had none.
  bool WaitForRoom(const Round& round) EXCLUDES(mutex);
  // Lets the lines that follow a woken writer's first one gather for a
  // moment, so that they go out together, without a wake-up each.
  void Gather() EXCLUDES(mutex);
  void WriteOnce(const Round& round) EXCLUDES(mutex);
  void Watch(Output& output);

  const std::size_t capacity;
  const std::unique_ptr<EpollSet<Output>> set;
  std::array<Output, kStreams> outputs;

  mutable Mutex mutex;
  CondVar ended;       // finished was set
  CondVar closingSet;  // closing was set
  // An entry leaves only once written, so a queue's length is what waits
  // for its output.
  std::array<std::deque<Entry>, kStreams> entries GUARDED_BY(mutex);
  std::array<std::size_t, kStreams> dropped GUARDED_BY(mutex){};
  std::uint64_t nextOrder GUARDED_BY(mutex) = 0;
  // The writer is in, or on its way into, a wait that only the set's wake
  // ends early.
  bool writerWaits GUARDED_BY(mutex) = false;
  bool closing GUARDED_BY(mutex) = false;
  bool finished GUARDED_BY(mutex) = false;
  Clock::time_point deadline GUARDED_BY(mutex);
};

LogQueue::State::State(int out, int err, std::size_t limit)
    : capacity(limit), set(EpollSet<Output>::Make(WakeMode::kOnce)) {
  if (!set) {
    throw std::runtime_error("cannot wait on the outputs: " + SystemReason(sockops::LastError()));
  }
  outputs[Index(Stream::kOut)].fd = out;
  outputs[Index(Stream::kErr)].fd = err;
  for (Output& output : outputs) Watch(output);
}

// Watched one-shot: an output is armed only while it has lines waiting, so
// one that has failed for good (its reader gone) does not wake the writer
// again and again. An output the set refuses is written without a wait: a
// regular file or /dev/null (EPERM) always takes more, and a descriptor
// that is not open (EBADF) fails its writes, whose lines count as dropped.
void LogQueue::State::Watch(Output& output) {
  if (set->Add(output.fd, EPOLLONESHOT, output) == 0) {
    output.watched = true;
    return;
  }
  const int error = sockops::LastError();
  if (error == kErrAccess || error == kErrBadFile) return;
  throw std::runtime_error("cannot wait on descriptor " + std::to_string(output.fd) + ": " +
                           SystemReason(error));
}

void LogQueue::State::Run() {
  // A write to a pipe whose reader has gone raises SIGPIPE at this thread;
  // blocked here, it cannot end the program, and the write fails instead.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  for (;;) {
    const Round round = Look();
    if (round.done) break;
    if (WaitForRoom(round)) {
      Gather();
      continue;  // a new round takes in the lines gathered
    }
    WriteOnce(round);
  }
  MutexLock lock(mutex);
  finished = true;
  ended.NotifyAll();
}

Round LogQueue::State::Look() {
  MutexLock lock(mutex);
  Round round;
  bool any = false;
  for (std::size_t s = 0; s < kStreams; ++s) {
    round.pending[s] = !entries[s].empty();
    any = any || round.pending[s];
  }
  if (closing) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (!any || left.count() <= 0) {
      round.done = true;
      return round;
    }
    round.timeoutMs =
        static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
  }
  writerWaits = true;
  return round;
}

// Waits until an output with lines waiting takes more, a line comes for an
// output that had none, Close is called or the round's time-out passes.
// When an output already takes more, only looks at the others, so the
// write can keep the order between them.
bool LogQueue::State::WaitForRoom(const Round& round) {
  bool anyReady = false;
  for (std::size_t s = 0; s < kStreams; ++s) {
    if (!round.pending[s]) continue;
    Output& output = outputs[s];
    // A watched output that cannot be armed again was closed behind the
    // queue's back: its write reports that.
    output.ready = !output.watched || set->Modify(output.fd, EPOLLOUT | EPOLLONESHOT, output) != 0;
    anyReady = anyReady || output.ready;
  }
  std::array<EpollSet<Output>::Event, kStreams + 1> events;
  const int count = set->Wait(events, anyReady ? 0 : round.timeoutMs);
  bool woken = false;
  for (int i = 0; i < count; ++i) {
    // Writable, or an error (a reader gone) that the write then reports.
    if (Output* output = events[static_cast<std::size_t>(i)].entry) {
      output->ready = true;
    } else {
      woken = true;
    }
  }
  MutexLock lock(mutex);
  writerWaits = false;
  return woken && !closing;
}

void LogQueue::State::Gather() {
  MutexLock lock(mutex);
  // Lines that come meanwhile find the writer awake and wake nobody. Close
  // ends the moment at once.
  closingSet.WaitFor(mutex, kGatherTime, [this]() REQUIRES(mutex) { return closing; });
}

// Writes the oldest lines of an output that takes more: at most PIPE_BUF
// bytes, which a pipe that reported room takes without blocking, and never
// past a line of the other stream whose output takes more too, so lines of
// both streams keep their order where they share an output.
void LogQueue::State::WriteOnce(const Round& round) {
  std::size_t stream = kStreams;
  std::size_t count = 0;
  std::string batch;
  {
    MutexLock lock(mutex);
    const auto goes = [&](std::size_t s) { return round.pending[s] && outputs[s].ready; };
    for (std::size_t s = 0; s < kStreams; ++s) {
      if (!goes(s)) continue;
      if (stream == kStreams || entries[s].front().order < entries[stream].front().order)
        stream = s;
    }
    if (stream == kStreams) return;  // woken, or timed out
    const std::size_t other = kStreams - 1 - stream;
    const std::uint64_t before =
        goes(other) ? entries[other].front().order : std::numeric_limits<std::uint64_t>::max();
    for (const Entry& entry : entries[stream]) {
      if (count > 0 && (batch.size() + entry.text.size() > PIPE_BUF || entry.order > before)) break;
      batch.append(entry.text, count == 0 ? outputs[stream].sent : 0);
      ++count;
    }
  }
  Output& output = outputs[stream];
  const ssize_t written =
      ::write(output.fd, batch.data(), std::min<std::size_t>(batch.size(), PIPE_BUF));
  // Interrupted, or a non-blocking output shared with another writer that
  // filled it first: the next round waits for room again.
  if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  MutexLock lock(mutex);
  std::deque<Entry>& queue = entries[stream];
  if (written < 0) {
    // The output refused the batch (its reader is gone, the disk is full):
    // its lines count as dropped, and the next line that gets through says
    // so. The program goes on serving either way.
    for (; count > 0; --count) {
      dropped[stream] += queue.front().lines;
      queue.pop_front();
    }
    output.sent = 0;
    return;
  }
  std::size_t done = output.sent + static_cast<std::size_t>(written);
  while (!queue.empty() && queue.front().text.size() <= done) {
    done -= queue.front().text.size();
    queue.pop_front();
  }
  output.sent = done;
}

LogQueue::LogQueue(int out, int err, std::size_t capacity)
    : state_(std::make_shared<State>(out, err, capacity)) {
  writer_ = std::thread([state = state_] { state->Run(); });
}

bool LogQueue::Push(Stream stream, const std::string& line) {
  const std::size_t s = Index(stream);
  Entry entry{line + "\n"};
  bool wake = false;
  {
    State& state = *state_;
    MutexLock lock(state.mutex);
    if (state.closing) return false;
    std::deque<Entry>& queue = state.entries[s];
    if (queue.size() >= state.capacity) {
      ++state.dropped[s];
      return false;
    }
    if (state.dropped[s] > 0) {
      entry.text.insert(0, DroppedNote(state.dropped[s]));
      entry.lines += state.dropped[s];
      state.dropped[s] = 0;
    }
    entry.order = state.nextOrder++;
    // A writer that waits knows of the outputs that have lines already;
    // only a line for one that had none needs it awake.
    wake = queue.empty() && state.writerWaits;
    if (wake) state.writerWaits = false;
    queue.push_back(std::move(entry));
  }
  if (wake) state_->set->Wake();
  return true;
}

std::size_t LogQueue::WaitingCount(Stream stream) const {
  MutexLock lock(state_->mutex);
  return state_->entries[Index(stream)].size();
}

std::size_t LogQueue::DroppedCount(Stream stream) const {
  MutexLock lock(state_->mutex);
  return state_->dropped[Index(stream)];
}

std::size_t LogQueue::Close(Clock::time_point deadline) {
  if (closed_) return unwritten_;
  closed_ = true;
  State& state = *state_;
  {
    MutexLock lock(state.mutex);
    state.closing = true;
    state.deadline = deadline;
    state.closingSet.NotifyAll();
    for (std::size_t s = 0; s < kStreams; ++s) {
      if (state.dropped[s] == 0) continue;
      state.entries[s].push_back(
          Entry{DroppedNote(state.dropped[s]), state.dropped[s], state.nextOrder++});
      state.dropped[s] = 0;
    }
  }
  state.set->Wake();
  bool finished = false;
  {
    MutexLock lock(state.mutex);
    finished = state.ended.WaitUntil(state.mutex, deadline + kGrace,
                                     [&state]() REQUIRES(state.mutex) { return state.finished; });
    unwritten_ = 0;
    for (const std::deque<Entry>& queue : state.entries) unwritten_ += queue.size();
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

}  // namespace kestro
