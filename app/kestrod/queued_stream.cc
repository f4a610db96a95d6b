#include "app/kestrod/queued_stream.h"

namespace kestro {

QueuedStream::QueuedStream(std::ostream& stream, LogQueue& queue)
    : stream_(stream), queue_(queue), original_(stream.rdbuf(this)) {}

QueuedStream::~QueuedStream() {
  if (!line_.empty()) queue_.Push(line_);
  stream_.rdbuf(original_);
}

// No put area: every character comes here, and a line end hands the line
// over. A line the queue drops is counted there; the stream carries on.
QueuedStream::int_type QueuedStream::overflow(int_type character) {
  if (traits_type::eq_int_type(character, traits_type::eof()))
    return traits_type::not_eof(character);
  const char c = traits_type::to_char_type(character);
  if (c == '\n') {
    queue_.Push(line_);
    line_.clear();
  } else {
    line_ += c;
  }
  return character;
}

}  // namespace kestro
