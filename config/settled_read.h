#pragma once
// Reading a file that someone may be rewriting at that moment, for a
// program that reloads it on a signal: a file written in place (a shell's
// `>`, an editor that saves over it) is for a while empty or cut short, and
// applying that would stop mappings or drop rules. The file is read only
// once it has been left alone for a settle time, and only when nothing
// about it (inode, size, modification time) changed while it was read;
// otherwise the read is tried again a few times. A last line without its
// line end is a file still being written. Replacing the file atomically
// (write a new file, then rename it over the old) never shows a reader a
// half-written file at all.
//
// Only a regular file is read (a FIFO would block the reader, a device
// never end), and only up to a size limit, so that a file too large to
// hold is a fault to report rather than the end of the program.

#include <chrono>
#include <cstddef>
#include <string>

namespace kestro {

struct SettledRead {
  std::size_t maxBytes = 0;
  // How long the file must have been unchanged before it is read.
  std::chrono::milliseconds settle{200};
  int attempts = 10;
};

// Reads `path` into `bytes`. Returns the reason it was not read, for a
// message ("No such file or directory", "not a regular file", "larger than
// the limit of 1048576 bytes", ...), or an empty string once read.
[[nodiscard]] std::string ReadSettledFile(const std::string& path, const SettledRead& how,
                                          std::string& bytes);

}  // namespace kestro
