#include "app/kestrod/daemon.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "app/kestrod/connection_log.h"
#include "app/kestrod/limit_notice.h"
#include "app/kestrod/log_queue.h"
#include "app/kestrod/queued_stream.h"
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

// What every new mapper gets from the command line. With a log, every
// mapper writes its connection log into it.
MapperSetup SetupFor(const DaemonOptions& options, const std::shared_ptr<ConnectionGate>& gate,
                     const std::shared_ptr<LogQueue>& log) {
  return [&options, gate, log](TIdMappedPortTCP& mapper) {
    mapper.KeepAliveIdle = options.keepAlive;
    mapper.ConnectTimeout = options.connectTimeout * 1000;
    mapper.Gate = gate;
    // The writer is shared: a peer that outlives its mapper (in a long
    // connect) still logs its end, and finds a closed queue at the latest.
    if (log) AttachConnectionLog(mapper, [log](const std::string& line) { log->Push(line); });
  };
}

// Where the connection limit's lines go: stderr, or with --verbose the log's
// queue, so that a gate reporting from a listener or peer thread never waits
// for the output either. The notice writes each line in one call, under its
// own lock. Shared with the gate: a
// connection that outlives the teardown may still report.
struct NoticeOutput {
  explicit NoticeOutput(const std::shared_ptr<LogQueue>& queue)
      : log(queue), stream(std::cerr.rdbuf()) {
    if (log) queued.emplace(stream, *log);
  }
  std::shared_ptr<LogQueue> log;
  std::ostream stream;
  std::optional<QueuedStream> queued;
};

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
  // With --verbose, everything written from now on goes through queues, so
  // that an output nobody reads never holds up a connection, a reload or the
  // end (see log_queue.h and queued_stream.h). Without it, only the main
  // thread writes, a line or two per reload, and the limit's notice at most
  // two lines a second.
  const std::shared_ptr<LogQueue> log =
      options.verbose ? std::make_shared<LogQueue>(STDERR_FILENO) : nullptr;
  const std::unique_ptr<LogQueue> statusLines =
      options.verbose ? std::make_unique<LogQueue>(STDOUT_FILENO) : nullptr;
  const auto noticeOutput = std::make_shared<NoticeOutput>(log);  // before cerr is redirected
  std::optional<QueuedStream> queuedErrors;
  std::optional<QueuedStream> queuedStatus;
  if (options.verbose) {
    queuedErrors.emplace(std::cerr, *log);
    queuedStatus.emplace(std::cout, *statusLines);
  }
  // The gate and its notice outlive the mappers, whose connections hold
  // places at the gate until they end. The gate owns its notice: a
  // connection that outlives the teardown's wait may still give its place
  // back.
  const auto notice = std::make_shared<LimitNotice>(noticeOutput->stream, options.maxConnections);
  std::shared_ptr<ConnectionGate> gate;
  if (options.maxConnections > 0) {
    gate = std::make_shared<ConnectionGate>(options.maxConnections);
    gate->OnFullChange = [notice, noticeOutput](GateState state) {
      notice->Changed(state == GateState::kFull);
    };
  }
  const MapperSetup setup = SetupFor(options, gate, log);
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
    // What the outputs do not take within the bound is lost: an output
    // nobody reads must not keep the program from ending.
    if (options.verbose) {
      const auto deadline = std::chrono::steady_clock::now() + LogQueue::kFlushTime;
      log->Close(deadline);
      statusLines->Close(deadline);
    }
    return 0;
  }
}

}  // namespace kestro
