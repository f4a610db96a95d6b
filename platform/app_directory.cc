/*
 * Resolves the /proc/self/exe link and keeps the part up to its last slash, growing the buffer
 * until the link text fits.
 */
#include "platform/app_directory.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/exception.h"

namespace kestro {

std::string AppDirectory() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      throw Exception(std::string("Cannot find the program's directory: ") + std::strerror(errno));
    }
    // A result that fills the buffer exactly may have been cut short by readlink, so only a
    // shorter one is accepted.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(n));
      return path.substr(0, path.rfind('/') + 1);
    }
    buffer.resize(buffer.size() * 2);  // truncated: try again with more room
  }
}

}  // namespace kestro
