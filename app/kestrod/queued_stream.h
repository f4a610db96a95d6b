#pragma once
// QueuedStream: while it lives, what is written to an output stream goes
// into a LogQueue, one line at a time, instead of straight to its output.
//
// With --verbose, kestrod's standard output and error may be one pipe that
// nobody reads (`kestrod -v 2>&1 | less`, the pager paused), filled by the
// connection log. The main thread's own lines (the status line and row
// errors at a reload) then must not block it either, or the reload never
// ends and the program never hears SIGTERM.
//
// Only one thread may write to the stream while it is redirected.

#include <ostream>
#include <streambuf>
#include <string>

#include "app/kestrod/log_queue.h"

namespace kestro {

class QueuedStream : private std::streambuf {
 public:
  QueuedStream(std::ostream& stream, LogQueue& queue);
  // Queues a line still unfinished, then gives the stream its own output
  // back.
  ~QueuedStream() override;
  QueuedStream(const QueuedStream&) = delete;
  QueuedStream& operator=(const QueuedStream&) = delete;

 private:
  int_type overflow(int_type character) override;

  std::ostream& stream_;
  LogQueue& queue_;
  std::streambuf* original_;
  std::string line_;
};

}  // namespace kestro
