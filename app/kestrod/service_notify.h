#pragma once
// Tells a service manager how kestrod stands (a systemd unit of
// Type=notify): ready after start-up, reloading around SIGHUP, stopping on
// SIGTERM. Without NOTIFY_SOCKET in the environment each call does nothing.

#include <string>

namespace kestro {

// "READY=1" with "STATUS=<status>".
void NotifyReady(const std::string& status);
// "RELOADING=1" with the monotonic clock's time, as the manager requires.
void NotifyReloading();
// "STOPPING=1".
void NotifyStopping();

}  // namespace kestro
