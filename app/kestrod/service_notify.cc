#include "app/kestrod/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstring>
#include <ctime>
#include <iostream>

namespace kestro {

namespace {

// A manager that cannot be told is reported, and the program goes on: the
// mappings serve whether or not the manager hears of them.
void Notify(const std::string& state) {
  const int rc = ::sd_notify(0, state.c_str());
  if (rc < 0) {
    std::cerr << "kestrod: cannot notify the service manager: " << std::strerror(-rc) << std::endl;
  }
}

}  // namespace

void NotifyReady(const std::string& status) {
  Notify("READY=1\nSTATUS=" + status);
}

void NotifyReloading() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  Notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void NotifyStopping() {
  Notify("STOPPING=1");
}

}  // namespace kestro
