#pragma once
// LogQueue: log lines for one output descriptor, written by a thread of
// their own, so that whoever logs never waits for the output.
//
// The connection log is written from the peer threads while they hold their
// server. An output nobody drains (a pipe into a paused pager) would stop
// every one of them in its write, and with them the restart or the end of
// the program, which waits for the servers. So a line goes into a bounded
// queue and the caller returns at once; when the queue is full the line is
// dropped and counted, and the next line that gets in is preceded by
// "kestrod: N log lines dropped".
//
// The writer waits for the descriptor to take more (poll) before each write
// and writes at most PIPE_BUF bytes at a time, so an output that stalls holds
// it in the wait, where Close can end it. The descriptor's own flags are left
// alone: it may be shared with a terminal or another process.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace kestro {

class LogQueue {
 public:
  // Lines of a burst of more than a thousand connections (three lines
  // each), a few hundred kilobytes at most.
  static constexpr std::size_t kCapacity = 4096;
  // How long the end of the program waits for an output that is slow to
  // take the last lines.
  static constexpr std::chrono::milliseconds kFlushTime{1000};

  // Writes to `fd`, which the queue does not own and never closes.
  explicit LogQueue(int fd, std::size_t capacity = kCapacity);
  // Closes with kFlushTime, unless Close was called.
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues `line` (without its line end); never waits for the output. False
  // when the line was dropped: the queue is full, or closed.
  bool Push(const std::string& line);

  // Lines queued and not yet written.
  std::size_t WaitingCount() const;

  // Lines dropped since the last one that got in: refused by a full queue,
  // or queued and then refused by the output (a write that failed).
  std::size_t DroppedCount() const;

  // Stops taking lines, writes what is queued until `deadline` (with a note
  // of lines dropped at the end) and ends the writer. Returns how many
  // queued lines were not written. Later calls return at once.
  std::size_t Close(std::chrono::steady_clock::time_point deadline);
  std::size_t Close(std::chrono::milliseconds limit) {
    return Close(std::chrono::steady_clock::now() + limit);
  }

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& state);

  // Shared with the writer thread: a writer still stuck in a write when
  // Close gives up is left behind, and must not outlive what it uses.
  std::shared_ptr<State> state_;
  std::thread writer_;
  bool closed_ = false;
  std::size_t unwritten_ = 0;
};

}  // namespace kestro
