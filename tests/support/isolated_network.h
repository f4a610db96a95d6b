#pragma once
// Name lookups that must fail, tested without a name server: the lookup runs
// on a thread of its own that has entered a network namespace of its own in
// which only loopback is up. A query the C library would send to the
// machine's name server then fails at once inside this machine, so nothing
// leaves it whatever the lookup tries. The rest of the process keeps its
// network.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>
#include <thread>

namespace kestro::testing {

// Runs `body` on a thread in a network namespace with only loopback up.
// False, with the reason, where no namespace can be made (not root, a
// sandbox without namespaces); `body` has not run then. An exception
// `body` raises passes to the caller.
template <typename Body>
bool RunWithoutNetwork(Body body, std::string* whyNot) {
  bool ran = false;
  std::exception_ptr failure;
  std::thread isolated([&] {
    // Affects this thread only: namespaces belong to threads.
    if (::unshare(CLONE_NEWNET) != 0) {
      *whyNot = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &loopback) == 0 &&
                    (loopback.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0);
    if (fd >= 0) ::close(fd);
    if (!up) {
      *whyNot = "cannot bring loopback up in the namespace";
      return;
    }
    ran = true;
    try {
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  isolated.join();
  if (failure) std::rethrow_exception(failure);
  return ran;
}

}  // namespace kestro::testing
