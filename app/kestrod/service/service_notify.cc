#include "app/kestrod/service/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kestro {

ServiceNotifier::ServiceNotifier(LineSink& lines)
    : lines_(lines), listens_(std::getenv("NOTIFY_SOCKET") != nullptr) {}

// A manager that cannot be told is reported, and the program goes on: the
// mappings serve whether or not the manager hears of them.
void ServiceNotifier::Notify(const std::string& state) {
  const int rc = ::sd_notify(0, state.c_str());
  if (rc < 0) {
    lines_.Write(Stream::kErr,
                 std::string("kestrod: cannot notify the service manager: ") + std::strerror(-rc));
  }
}

void ServiceNotifier::Reloading() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  Notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

}  // namespace kestro
