#include "app/kestrod/daemon.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/kestrod/connection_log.h"
#include "app/kestrod/log_queue.h"
#include "app/kestrod/queued_stream.h"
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
// "N mappings active, M failed". With a log, every mapper writes its
// connection log into it.
std::string Start(const MappingTable& table, Component& owner,
                  const std::shared_ptr<LogQueue>& log) {
  StderrMessages messages;
  MapperSetup setup;
  if (log) {
    // The writer is shared: a peer that outlives its mapper (in a long
    // connect) still logs its end, and finds a closed queue at the latest.
    setup = [log](TIdMappedPortTCP& mapper) {
      AttachConnectionLog(mapper, [log](const std::string& line) { log->Push(line); });
    };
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
  // With --verbose, everything written from now on goes through queues, so
  // that an output nobody reads never holds up a connection, a reload or the
  // end (see log_queue.h and queued_stream.h). Without it, only the main
  // thread writes, a line or two per reload.
  const std::shared_ptr<LogQueue> log =
      verbose ? std::make_shared<LogQueue>(STDERR_FILENO) : nullptr;
  const std::unique_ptr<LogQueue> statusLines =
      verbose ? std::make_unique<LogQueue>(STDOUT_FILENO) : nullptr;
  std::optional<QueuedStream> queuedErrors;
  std::optional<QueuedStream> queuedStatus;
  if (verbose) {
    queuedErrors.emplace(std::cerr, *log);
    queuedStatus.emplace(std::cout, *statusLines);
  }
  Component mappers(nullptr);
  std::string status = Start(table, mappers, log);
  NotifyReady(status);

  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGHUP) {
      NotifyReloading();
      // A file that cannot be loaded now leaves the running mappings as
      // they are, instead of tearing them down for an empty table. The
      // manager still hears that the reload is over.
      if (LoadSettingsForDaemon(configFile, table)) status = Start(table, mappers, log);
      NotifyReady(status);
      continue;
    }
    NotifyStopping();
    TearDownMappings(mappers);
    // What the outputs do not take within the bound is lost: an output
    // nobody reads must not keep the program from ending.
    if (verbose) {
      const auto deadline = std::chrono::steady_clock::now() + LogQueue::kFlushTime;
      log->Close(deadline);
      statusLines->Close(deadline);
    }
    return 0;
  }
}

}  // namespace kestro
