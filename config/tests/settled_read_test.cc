#include "config/settled_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "config/tests/test_support.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

// An old modification time: a file left alone for a while.
void MakeOld(const std::string& path) {
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// What is not a complete regular file within the limit is refused with the
// reason, at once: a FIFO without a writer does not block the reader.
TEST(SettledRead, RefusesWhatIsNotACompleteRegularFileWithinTheLimit) {
  testing::ScratchDirectory dir;
  const std::string fifo = dir.Path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir.Path() + "/large";
  testing::WriteBytes(large, std::string(101, '\n'));
  const std::string cut = dir.Path() + "/cut";
  testing::WriteBytes(cut, "deny 127.0.0.1\ndeny 127.0.0.");
  const std::string good = dir.Path() + "/good";
  testing::WriteBytes(good, "line\r\n");
  const std::string empty = dir.Path() + "/empty";
  testing::WriteBytes(empty, "");
  for (const std::string& path : {large, cut, good, empty}) MakeOld(path);
  const struct {
    std::string path;
    std::string why;
    std::string bytes;
  } cases[] = {
      {dir.Path() + "/none", "No such file or directory", ""},
      {dir.Path(), "not a regular file", ""},
      {fifo, "not a regular file", ""},
      {"/dev/zero", "not a regular file", ""},
      {large, "larger than the limit of 100 bytes", ""},
      {cut, "its last line has no line end, so it may still be being written", ""},
      {good, "", "line\r\n"},
      {empty, "", ""},
  };
  for (const auto& c : cases) {
    std::string bytes = "left over";
    EXPECT_EQ(ReadSettledFile(c.path, {100}, bytes), c.why) << c.path;
    if (c.why.empty()) {
      EXPECT_EQ(bytes, c.bytes) << c.path;
    }
  }
}

// A file written in place, a little at a time, is read only once the
// writer has left it alone: never a part of it.
TEST(SettledRead, AFileBeingWrittenIsReadWhole) {
  testing::ScratchDirectory dir;
  const std::string path = dir.Path() + "/settings";
  std::string whole;
  for (int i = 0; i < 30; ++i) whole += "row " + std::to_string(i) + "\r\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::thread writer([&] {
    for (std::size_t at = 0; at < whole.size(); at += 7) {
      const std::string piece = whole.substr(at, 7);
      EXPECT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      std::this_thread::sleep_for(10ms);
    }
    ::close(fd);
  });
  std::this_thread::sleep_for(20ms);  // the writer has begun
  std::string bytes;
  EXPECT_EQ(ReadSettledFile(path, {1 << 20, 100ms, 100}, bytes), "");
  writer.join();
  EXPECT_EQ(bytes, whole);
}

// A file that never stops changing is not read at all.
TEST(SettledRead, AFileThatKeepsChangingIsNotRead) {
  testing::ScratchDirectory dir;
  const std::string path = dir.Path() + "/busy";
  testing::WriteBytes(path, "x\n");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) {
      testing::WriteBytes(path, "x\n");
      std::this_thread::sleep_for(2ms);
    }
  });
  std::string bytes;
  EXPECT_EQ(ReadSettledFile(path, {100, 50ms, 3}, bytes), "it kept changing while it was read");
  done = true;
  writer.join();
}

}  // namespace
}  // namespace kestro
