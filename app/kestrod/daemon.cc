#include "app/kestrod/daemon.h"

#include <signal.h>

#include <iostream>
#include <string>

#include "app/kestrod/connection_log.h"
#include "app/kestrod/service_notify.h"
#include "app/kestrod/settings_load.h"
#include "config/message_sink.h"
#include "engine/descriptor_limit.h"
#include "engine/mapped_port.h"
#include "engine/mapping_controller.h"
#include "platform/component.h"

namespace kestro {

namespace {

// Row failures as one line each on stderr.
class StderrMessages : public MessageSink {
 public:
  void ShowMessage(const std::string& text, const std::string& /*caption*/) override {
    PrintRowError(text);
  }
};

// Starts the table's mappings and returns the status line's text,
// "N mappings active, M failed".
std::string Start(const MappingTable& table, Component& owner, bool verbose) {
  StderrMessages messages;
  MapperSetup setup;
  if (verbose) {
    setup = [](TIdMappedPortTCP& mapper) { AttachConnectionLog(mapper, WriteLogLineToStderr); };
  }
  const RestartResult result = RestartMappings(table, owner, messages, setup);
  const std::string status = std::to_string(result.active) + " mappings active, " +
                             std::to_string(result.failed) + " failed";
  std::cout << "ready: " << status << std::endl;
  return status;
}

}  // namespace

int RunDaemon(const std::string& configFile, bool verbose) {
  // Signals are taken one at a time by sigwait on this thread, never in a
  // handler. They are blocked before any other thread exists, so every
  // thread inherits the mask and none of them is interrupted by one.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // sends never raise it; this covers anything else
  RaiseDescriptorLimit();

  MappingTable table;
  if (!LoadSettingsForDaemon(configFile, table)) return 1;
  Component mappers(nullptr);
  std::string status = Start(table, mappers, verbose);
  NotifyReady(status);

  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGHUP) {
      NotifyReloading();
      // A file that cannot be loaded now leaves the running mappings as
      // they are, instead of tearing them down for an empty table. The
      // manager still hears that the reload is over.
      if (LoadSettingsForDaemon(configFile, table)) status = Start(table, mappers, verbose);
      NotifyReady(status);
      continue;
    }
    NotifyStopping();
    TearDownMappings(mappers);
    return 0;
  }
}

}  // namespace kestro
