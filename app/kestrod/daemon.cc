#include "app/kestrod/daemon.h"

#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>

#include "app/kestrod/connection_log.h"
#include "app/kestrod/limit_notice.h"
#include "app/kestrod/log_queue.h"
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
class RowErrors : public MessageSink {
 public:
  explicit RowErrors(LineSink& lines) : lines_(lines) {}
  void ShowMessage(const std::string& text, const std::string& /*caption*/) override {
    lines_.Write(Stream::kErr, RowErrorLine(text));
  }

 private:
  LineSink& lines_;
};

// What every new mapper gets from the command line. With --verbose, every
// mapper writes its connection log.
MapperSetup SetupFor(const DaemonOptions& options, const std::shared_ptr<ConnectionGate>& gate,
                     const std::shared_ptr<LineSink>& lines) {
  return [&options, gate, lines](TIdMappedPortTCP& mapper) {
    mapper.KeepAliveIdle = options.keepAlive;
    mapper.ConnectTimeout = options.connectTimeout * 1000;
    mapper.Gate = gate;
    if (options.verbose) AttachConnectionLog(mapper, lines);
  };
}

// Loads the settings file into `table`; false, with the fault on stderr,
// when it cannot be loaded.
bool Load(const std::string& path, MappingTable& table, LineSink& lines) {
  const std::string failure = LoadSettingsForDaemon(path, table);
  if (failure.empty()) return true;
  lines.Write(Stream::kErr, failure);
  return false;
}

// Applies the table's mappings: mappers whose row is unchanged keep
// running. Rows that fail are reported on stderr.
ApplyResult ApplyTable(const MappingTable& table, Component& owner, const MapperSetup& setup,
                       LineSink& lines) {
  RowErrors errors(lines);
  return ApplyMappings(table, owner, errors, setup);
}

// Writes the line on stdout that ends every start and reload, and returns
// its text after "ready: ", which the service manager hears too.
std::string WriteStatus(const ApplyResult& result, LineSink& lines) {
  const std::string status = std::to_string(result.active) + " mappings active, " +
                             std::to_string(result.failed) + " failed";
  lines.Write(Stream::kOut, "ready: " + status);
  return status;
}

// The reload's summary on stderr, for --verbose; mappings that had stopped
// listening, and were started again, get a line of their own.
void WriteReloadSummary(const ApplyResult& result, LineSink& lines) {
  lines.Write(Stream::kErr, "reload: " + std::to_string(result.kept) + " kept, " +
                                std::to_string(result.started) + " started, " +
                                std::to_string(result.stopped) + " stopped");
  if (result.restarted > 0) {
    lines.Write(Stream::kErr, "reload: " + std::to_string(result.restarted) +
                                  " mappings started again: they had stopped listening");
  }
}

// Whether the main thread wakes without a signal: with a limit on
// connections, once a second, so that a held-back limit line is written.
enum class Ticks { kNone, kEverySecond };

// The next signal, or 0 for a tick.
int NextSignal(const sigset_t& signals, Ticks ticks) {
  if (ticks == Ticks::kNone) {
    int signal = 0;
    return sigwait(&signals, &signal) == 0 ? signal : 0;
  }
  const timespec second{1, 0};
  const int signal = sigtimedwait(&signals, nullptr, &second);
  return signal > 0 ? signal : 0;  // time-out or interruption
}

// Runs the mappings until SIGINT or SIGTERM, all it says going to `lines`.
int Serve(const DaemonOptions& options, const sigset_t& signals,
          const std::shared_ptr<LineSink>& lines) {
  ServiceNotifier manager(*lines);
  MappingTable table;
  if (!Load(options.configFile, table, *lines)) return 1;
  // The gate and its notice outlive the mappers, whose connections hold
  // places at the gate until they end. The gate owns its notice: a
  // connection that outlives the teardown's wait may still give its place
  // back.
  const auto notice = std::make_shared<LimitNotice>(lines, options.maxConnections);
  std::shared_ptr<ConnectionGate> gate;
  if (options.maxConnections > 0) {
    gate = std::make_shared<ConnectionGate>(options.maxConnections);
    gate->OnFullChange = [notice](GateState state) { notice->Changed(state); };
  }
  const MapperSetup setup = SetupFor(options, gate, lines);
  Component mappers(nullptr);
  std::string status = WriteStatus(ApplyTable(table, mappers, setup, *lines), *lines);
  manager.Ready(status);

  const Ticks ticks = gate ? Ticks::kEverySecond : Ticks::kNone;
  for (;;) {
    const int signal = NextSignal(signals, ticks);
    if (signal == 0) {
      notice->Tick();
      continue;
    }
    if (signal == SIGHUP) {
      manager.Reloading();
      // A file that cannot be loaded now leaves the running mappings as
      // they are, instead of tearing them down for an empty table. The
      // manager still hears that the reload is over.
      if (Load(options.configFile, table, *lines)) {
        const ApplyResult result = ApplyTable(table, mappers, setup, *lines);
        if (options.verbose) WriteReloadSummary(result, *lines);
        status = WriteStatus(result, *lines);
      }
      manager.Ready(status);
      continue;
    }
    manager.Stopping();
    TearDownMappings(mappers);
    return 0;
  }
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

  // Every line from here on, on stdout and stderr alike, goes through one
  // queue, so that an output nobody reads (a paused pager, a stalled
  // journal) never holds up a relay, a reload or the end.
  const auto lines = std::make_shared<LogQueue>(STDOUT_FILENO, STDERR_FILENO);
  const int code = Serve(options, signals, lines);
  // What the outputs do not take within the bound is lost: an output
  // nobody reads must not keep the program from ending.
  lines->Close(LogQueue::kFlushTime);
  return code;
}

}  // namespace kestro
