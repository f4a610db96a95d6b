#include "tests/support/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro::testing {

int TryLockReservation(const std::string& name) {
  const std::string directory = "/tmp/kestro-test-locks";
  // Made by whichever test process comes first; an existing one is fine.
  ::mkdir(directory.c_str(), 01777);
  const int fd =
      ::open((directory + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return -1;
  // A lock belongs to the open file, so a second reservation of the same
  // name in this process fails as one in another process does.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace kestro::testing
