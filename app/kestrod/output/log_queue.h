#pragma once
// LogQueue: kestrod's lines for standard output and standard error, written
// by a thread of their own, so that whoever writes a line never waits for
// an output.
//
// Lines are written from the peer threads while they hold their server, and
// from listener threads at the connection limit. An output nobody drains (a
// pipe into a paused pager, a stalled journal) would stop every one of them
// in its write, and with them the relays, a reload or the end of the
// program, which waits for the servers. So a line goes into a bounded queue
// and the caller returns at once; when its stream's queue is full the line
// is dropped and counted, and the next line that gets into that stream is
// preceded by "kestrod: N log lines dropped".
//
// A writer woken by a line lets the lines after it gather for a moment, so
// that a burst goes out in one write with one wake-up. The writer waits
// until an output takes more before it writes to it, and
// writes at most PIPE_BUF bytes at a time, so an output that stalls holds
// it in the wait, where a line for the other output or Close wakes it: a
// stalled stderr does not hold back the status line on stdout. Each stream
// keeps its own order, and lines of both streams go out in the order they
// came while both outputs take them (`2>&1` into one pipe). An output that
// cannot be waited on (a regular file, /dev/null) never makes a writer
// wait, and is written at once. The descriptors' own flags are left alone:
// they may be shared with a terminal or another process.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "app/kestrod/output/line_sink.h"

namespace kestro {

class LogQueue : public LineSink {
 public:
  // Lines of a burst of more than a thousand connections (three lines
  // each), a few hundred kilobytes at most; for each stream.
  static constexpr std::size_t kCapacity = 4096;
  // How long the end of the program waits for an output that is slow to
  // take the last lines.
  static constexpr std::chrono::milliseconds kFlushTime{1000};

  // Writes standard output's lines to `out` and standard error's to `err`:
  // two descriptor numbers (they may lead to the same file), which the queue
  // does not own and never closes. Throws when the writer cannot be set up.
  LogQueue(int out, int err, std::size_t capacity = kCapacity);
  // Closes with kFlushTime, unless Close was called.
  ~LogQueue() override { Close(kFlushTime); }
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues `line` (without its line end); never waits for the output. False
  // when the line was dropped: the stream's queue is full, or closed.
  bool Push(Stream stream, const std::string& line);
  // Push, for the program's lines: a line dropped is counted, and the next
  // line that gets in says so.
  void Write(Stream stream, const std::string& line) override { Push(stream, line); }

  // The stream's lines queued and not yet written.
  std::size_t WaitingCount(Stream stream) const;

  // The stream's lines dropped since the last one that got in: refused by
  // a full queue, or queued and then refused by the output (a write that
  // failed).
  std::size_t DroppedCount(Stream stream) const;

  // Stops taking lines, writes what is queued until `deadline` (with a note
  // of lines dropped at the end) and ends the writer. Returns how many
  // queued lines were not written. Later calls return at once.
  std::size_t Close(std::chrono::steady_clock::time_point deadline);
  std::size_t Close(std::chrono::milliseconds limit) {
    return Close(std::chrono::steady_clock::now() + limit);
  }

 private:
  struct State;

  // Shared with the writer thread: a writer still stuck in a write when
  // Close gives up is left behind, and must not outlive what it uses.
  std::shared_ptr<State> state_;
  std::thread writer_;
  bool closed_ = false;
  std::size_t unwritten_ = 0;
};

}  // namespace kestro
