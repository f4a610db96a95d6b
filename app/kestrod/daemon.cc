#include "app/kestrod/daemon.h"

#include <signal.h>

#include <cerrno>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

#include "app/kestrod/connection_log.h"
#include "app/kestrod/limit_notice.h"
#include "app/kestrod/service_notify.h"
#include "app/kestrod/settings_load.h"
#include "config/message_sink.h"
#include "engine/descriptor_limit.h"
#include "engine/mapped_port.h"
#include "engine/mapping_controller.h"
#include "net/server/connection_gate.h"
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

// What every new mapper gets from the command line.
MapperSetup SetupFor(const DaemonOptions& options, const std::shared_ptr<ConnectionGate>& gate) {
  return [&options, gate](TIdMappedPortTCP& mapper) {
    mapper.KeepAliveIdle = options.keepAlive;
    mapper.ConnectTimeout = options.connectTimeout * 1000;
    mapper.Gate = gate;
    if (options.verbose) AttachConnectionLog(mapper, WriteLogLineToStderr);
  };
}

// Applies the table's mappings and returns the status line's text,
// "N mappings active, M failed". Mappers whose row is unchanged keep
// running; `reload` says whether this is a reload, which the verbose log
// sums up.
std::string Apply(const MappingTable& table, Component& owner, const MapperSetup& setup,
                  bool verbose, bool reload) {
  StderrMessages messages;
  const ApplyResult result = ApplyMappings(table, owner, messages, setup);
  const std::string status = std::to_string(result.active) + " mappings active, " +
                             std::to_string(result.failed) + " failed";
  if (verbose && reload) {
    std::cerr << "reload: " << result.kept << " kept, " << result.started << " started, "
              << result.stopped << " stopped" << std::endl;
  }
  std::cout << "ready: " << status << std::endl;
  return status;
}

// The next signal; with a limit on connections, wakes once a second
// without one (0) so a held-back limit line can be written.
int NextSignal(const sigset_t& signals, bool tick) {
  if (!tick) {
    int signal = 0;
    return sigwait(&signals, &signal) == 0 ? signal : 0;
  }
  const timespec second{1, 0};
  const int signal = sigtimedwait(&signals, nullptr, &second);
  return signal > 0 ? signal : 0;  // time-out or interruption
}

}  // namespace

int RunDaemon(const DaemonOptions& options) {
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
  if (!LoadSettingsForDaemon(options.configFile, table)) return 1;
  // The gate and its notice outlive the mappers, whose connections hold
  // places at the gate until they end.
  // The gate owns its notice: a connection that outlives the teardown's
  // wait may still give its place back.
  const auto notice = std::make_shared<LimitNotice>(std::cerr, options.maxConnections);
  std::shared_ptr<ConnectionGate> gate;
  if (options.maxConnections > 0) {
    gate = std::make_shared<ConnectionGate>(options.maxConnections);
    gate->OnFullChange = [notice](bool full) { notice->Changed(full); };
  }
  const MapperSetup setup = SetupFor(options, gate);
  Component mappers(nullptr);
  std::string status = Apply(table, mappers, setup, options.verbose, false);
  NotifyReady(status);

  for (;;) {
    const int signal = NextSignal(signals, gate != nullptr);
    if (signal == 0) {
      notice->Tick();
      continue;
    }
    if (signal == SIGHUP) {
      NotifyReloading();
      // A file that cannot be loaded now leaves the running mappings as
      // they are, instead of tearing them down for an empty table. The
      // manager still hears that the reload is over.
      if (LoadSettingsForDaemon(options.configFile, table)) {
        status = Apply(table, mappers, setup, options.verbose, true);
      }
      NotifyReady(status);
      continue;
    }
    NotifyStopping();
    TearDownMappings(mappers);
    return 0;
  }
}

}  // namespace kestro
