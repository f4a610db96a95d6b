/*
 * Sends a stream's output through a LogQueue into a pipe while a QueuedStream is alive, then
 * checks which text reached the pipe and which stayed in the stream.
 */
#include "app/kestrod/queued_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

namespace kestro {
namespace {

using namespace std::chrono_literals;

TEST(QueuedStream, HandsOverWholeLinesAndGivesTheStreamItsOutputBack) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::ostringstream stream;
  {
    LogQueue queue(fds[1]);
    {
      QueuedStream queued(stream, queue);
      stream << "ready: " << 2 << " mappings" << std::endl << "Error: unfinished";
    }
    stream << "direct";
    EXPECT_EQ(queue.Close(30s), 0u);
  }
  std::string written(256, '\0');
  // The pipe does not block, so a queue that wrote nothing fails the comparison below instead of
  // hanging the test.
  const ssize_t n = ::read(fds[0], written.data(), written.size());
  written.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(written, "ready: 2 mappings\nError: unfinished\n")
      << "a line still open at the end is handed over too";
  EXPECT_EQ(stream.str(), "direct");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kestro
