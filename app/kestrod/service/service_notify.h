#pragma once
// Tells a service manager how kestrod stands (a systemd unit of
// Type=notify): ready after start-up, reloading around SIGHUP, stopping on
// SIGTERM. Without NOTIFY_SOCKET in the environment each call does nothing.

#include <string>

#include "app/kestrod/output/line_sink.h"

namespace kestro {

class ServiceNotifier {
 public:
  // A manager that cannot be told is reported on `lines`' stderr.
  explicit ServiceNotifier(LineSink& lines);

  // Whether a manager listens (NOTIFY_SOCKET is set).
  bool Listens() const { return listens_; }

  // "READY=1" with "STATUS=<status>".
  void Ready(const std::string& status) { Notify("READY=1\nSTATUS=" + status); }
  // "RELOADING=1" with the monotonic clock's time, as the manager requires.
  void Reloading();
  // "STATUS=<status>": the line the manager shows for the service.
  void Status(const std::string& status) { Notify("STATUS=" + status); }
  // "STOPPING=1".
  void Stopping() { Notify("STOPPING=1"); }

 private:
  void Notify(const std::string& state);

  LineSink& lines_;
  const bool listens_;
};

}  // namespace kestro
