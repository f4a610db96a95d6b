#pragma once
// LineSink: where kestrod's lines go, one whole line per call. The status
// line goes to standard output; row errors, the reload summary, the
// connection log and the connection limit's notice go to standard error.
// The running program's sink is its LogQueue (log_queue.h), so no thread
// that writes a line ever waits for an output.

#include <string>

namespace kestro {

enum class Stream {
  kOut,  // standard output
  kErr,  // standard error
};

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Takes `line`, without its line end. Any thread may call it, and
  // several at once: each line arrives whole, and each stream's lines in
  // the order of the calls that returned one after the other.
  virtual void Write(Stream stream, const std::string& line) = 0;
};

}  // namespace kestro
