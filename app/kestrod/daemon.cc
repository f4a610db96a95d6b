#include "app/kestrod/daemon.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/kestrod/access/access_check.h"
#include "app/kestrod/access/access_file.h"
#include "app/kestrod/access/access_rules.h"
#include "app/kestrod/access/datagram_access_check.h"
#include "app/kestrod/counting/counters.h"
#include "app/kestrod/counting/counting.h"
#include "app/kestrod/counting/status_text.h"
#include "app/kestrod/metrics/metrics_server.h"
#include "app/kestrod/output/connection_log.h"
#include "app/kestrod/output/limit_notice.h"
#include "app/kestrod/output/log_queue.h"
#include "app/kestrod/output/message_line.h"
#include "app/kestrod/service/service_notify.h"
#include "app/kestrod/settings/settings_load.h"
#include "config/message_sink.h"
#include "engine/datagram_mappings.h"
#include "engine/descriptor_limit.h"
#include "engine/mapped_port.h"
#include "engine/mapping_controller.h"
#include "net/server/connection_gate.h"
#include "net/stack/endpoint_text.h"
#include "platform/component.h"
#include "ui/range_check.h"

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

// What the mappers share besides the command line: the connection limit,
// the access rules in force, the counters and the output.
struct Shared {
  std::shared_ptr<ConnectionGate> gate;
  std::shared_ptr<AccessPolicy> policy = std::make_shared<AccessPolicy>();
  std::shared_ptr<ProgramCounters> counters = std::make_shared<ProgramCounters>();
  std::shared_ptr<LineSink> lines;
  // UDP sessions over every mapping at most: half the descriptor limit,
  // so that a flood of UDP clients leaves the other half to TCP
  // connections and reloads.
  std::shared_ptr<SessionBudget> udpSessions;
};

// The program-wide bound on UDP sessions under a tiny descriptor limit.
constexpr long kLeastUdpSessions = 64;

// Which mapping a mapper serves, for its counters.
MappingName NameOf(TIdMappedPortTCP& mapper) {
  MappingName name;
  // One binding is the row's local host; the wildcard bindings of both
  // families are every address.
  if (mapper.Bindings().Count() == 1) name.localHost = mapper.Bindings().BindingAt(0).IP();
  if (name.localHost == "0.0.0.0" || name.localHost == "::") name.localHost.clear();
  name.localPort = mapper.DefaultPort();
  name.remoteHost = mapper.MappedHost;
  name.remotePort = mapper.MappedPort;
  return name;
}

// The port the system picked for a mapper of local port 0, on the listener
// a client of `clientIP` came in on. Each family listens on a socket of its
// own (an IPv6 listener takes IPv6 clients only), and each bind of port 0
// gets a port of its own.
int BoundPortOf(TIdMappedPortTCP& mapper, const std::string& clientIP) {
  TIdSocketHandles& bindings = mapper.Bindings();
  if (bindings.Count() == 1) return bindings.BindingAt(0).Port();
  const bool ipv6 = clientIP.find(':') != std::string::npos;
  for (int i = 0; i < bindings.Count(); ++i) {
    TIdSocketHandle& binding = bindings.BindingAt(i);
    if ((binding.IP().find(':') != std::string::npos) == ipv6) return binding.Port();
  }
  return 0;  // only global rules cover it then
}

// What every new mapper gets: the command line's settings, the access
// check at its door, its counters and, with --verbose, the connection log.
MapperSetup SetupFor(const DaemonOptions& options, const Shared& shared) {
  return [&options, &shared](TIdMappedPortTCP& mapper) {
    mapper.KeepAliveIdle = options.keepAlive;
    mapper.ConnectTimeout = options.connectTimeout * 1000;
    mapper.ProxyHeader = options.proxyPorts.VersionFor(mapper.DefaultPort());
    mapper.Gate = shared.gate;
    auto counters = ProgramCounters::AddMapping(shared.counters, NameOf(mapper));
    AccessCheck::BoundPort boundPort;
    if (mapper.DefaultPort() == 0) {
      // Asked only by the mapper's own listener, so only while its bindings
      // exist and no longer change; the mapper owns the check.
      boundPort = [&mapper](const std::string& clientIP) { return BoundPortOf(mapper, clientIP); };
    }
    mapper.Admission = std::make_shared<AccessCheck>(
        shared.policy, mapper.DefaultPort(), counters, options.verbose ? shared.lines : nullptr,
        std::to_string(mapper.DefaultPort()) + " -> " +
            EndpointText(mapper.MappedHost, mapper.MappedPort),
        std::move(boundPort));
    // The counters first: they follow every connection, whatever the log
    // does.
    AttachCounters(mapper, std::move(counters));
    AttachDropLog(mapper, shared.lines);
    if (options.verbose) AttachConnectionLog(mapper, shared.lines);
  };
}

// What every new UDP mapper gets: the command line's settings, the access
// check at its door, and its counters, listed for the metrics and status.
DatagramPlan DatagramPlanFor(const DaemonOptions& options, const Shared& shared) {
  DatagramPlan plan;
  if (options.udpPorts.Empty()) return plan;
  plan.relaysUdp = [&options](int port) { return options.udpPorts.UseOf(port) != UdpUse::kNone; };
  plan.setup = [&options, &shared](DatagramMapper& mapper) {
    const RowSettings& row = mapper.Row;
    mapper.IdleTimeout = options.udpTimeout;
    mapper.MaxSessions = static_cast<std::size_t>(options.udpSessions);
    mapper.Budget = shared.udpSessions;
    // v1 has no UDP form: a v1 port's datagrams go without a header.
    if (options.proxyPorts.VersionFor(row.LocalPort) == ProxyVersion::kV2) {
      mapper.ProxyHeader = ProxyVersion::kV2;
    }
    mapper.Admission = std::make_shared<DatagramAccessCheck>(
        shared.policy, row.LocalPort, options.verbose ? shared.lines : nullptr,
        std::to_string(row.LocalPort) + "/udp -> " + EndpointText(row.MappedHost, row.MappedPort));
    MappingName name;
    name.localHost = row.LocalHost;
    name.localPort = row.LocalPort;
    name.remoteHost = row.MappedHost;
    name.remotePort = row.MappedPort;
    shared.counters->AddDatagramMapping(std::move(name), mapper.Counters);
  };
  return plan;
}

// Whether a local port has a TCP listener: all but the --udp-only ones.
PortFilter TcpPortsOf(const DaemonOptions& options) {
  if (options.udpPorts.Empty()) return {};
  return [&options](int port) { return options.udpPorts.UseOf(port) != UdpUse::kOnly; };
}

// Loads the settings file into `table`; false, with the fault on stderr,
// when it cannot be loaded.
bool Load(const std::string& path, MappingTable& table, LineSink& lines) {
  const std::string failure = LoadSettingsForDaemon(path, table);
  if (failure.empty()) return true;
  lines.Write(Stream::kErr, failure);
  return false;
}

// The rules of the command line and of the access file together; null, with
// the fault on stderr, when the file cannot be read or has a wrong line.
std::shared_ptr<const AccessRules> LoadRules(const DaemonOptions& options, LineSink& lines) {
  auto rules = std::make_shared<AccessRules>(options.rules);
  if (!options.accessFile.empty()) {
    AccessRules fromFile;
    if (const std::string failure = LoadAccessFile(options.accessFile, fromFile);
        !failure.empty()) {
      lines.Write(Stream::kErr, failure);
      return nullptr;
    }
    rules->Add(fromFile);
  }
  return rules;
}

// Both files for a reload, into `table` and `rules`; false, with the fault
// on stderr, when either cannot be loaded, and then nothing is applied. A
// failure to hold what was read is one of these faults, not the end of the
// program.
bool LoadForReload(const DaemonOptions& options, MappingTable& table,
                   std::shared_ptr<const AccessRules>& rules, LineSink& lines) {
  try {
    MappingTable loaded;
    if (!Load(options.configFile, loaded, lines)) return false;
    rules = LoadRules(options, lines);
    if (!rules) return false;
    table = std::move(loaded);
    return true;
  } catch (const std::exception& e) {
    lines.Write(Stream::kErr, "kestrod: reload failed, nothing changed: " + MessageLine(e.what()));
    return false;
  }
}

// Applies the table's mappings: mappers whose row is unchanged keep
// running. Rows that fail are reported on stderr. An enabled range that
// fails the settings window's tests (more than 250 ports, no host, ...)
// starts no port and counts as one failed mapping, as --check reports it:
// a hand-edited file must not start a thousand mappers.
ApplyResult ApplyTable(const MappingTable& table, Component& owner, const MapperSetup& setup,
                       const DaemonOptions& options, const DatagramPlan& datagrams,
                       LineSink& lines) {
  RowErrors errors(lines);
  const std::optional<std::string_view> problem =
      table.Range.Enabled ? RangeRuleProblem(table.Range) : std::nullopt;
  MappingTable applied = table;
  if (problem) applied.Range.Enabled = false;
  ApplyResult result = ApplyMappings(applied, owner, errors, setup, TcpPortsOf(options));
  result += ApplyDatagramMappings(applied, owner, errors, datagrams);
  if (problem) {
    errors.ShowMessage(std::string(*problem), "Error");
    ++result.failed;
  }
  return result;
}

// Counts the mappings of a start or reload and writes the line on stdout
// that ends it, which scripts wait for.
void Applied(const ApplyResult& result, ProgramCounters& counters, LineSink& lines) {
  counters.Applied(result.active, result.failed);
  lines.Write(Stream::kOut, "ready: " + Counted(result.active, "mapping") + " active, " +
                                std::to_string(result.failed) + " failed");
}

// The reload's summary on stderr, for --verbose; mappings that had stopped
// listening, and were started again, get a line of their own.
void WriteReloadSummary(const ApplyResult& result, LineSink& lines) {
  lines.Write(Stream::kErr, "reload: " + std::to_string(result.kept) + " kept, " +
                                std::to_string(result.started) + " started, " +
                                std::to_string(result.stopped) + " stopped");
  if (result.restarted > 0) {
    lines.Write(Stream::kErr,
                "reload: " + Counted(result.restarted, "mapping") + " started again: " +
                    (result.restarted == 1 ? "it had" : "they had") + " stopped listening");
  }
}

// Starts the metrics endpoint when --metrics asks for it; null when it is
// off, and false, with the fault on stderr, when it cannot listen.
bool StartMetrics(const DaemonOptions& options, const Shared& shared,
                  std::unique_ptr<MetricsServer>& metrics) {
  if (!options.metrics) return true;
  metrics = std::make_unique<MetricsServer>(shared.counters);
  const std::string failure = metrics->Start(options.metrics->host, options.metrics->port);
  if (failure.empty()) return true;
  shared.lines->Write(Stream::kErr, "kestrod: " + failure);
  return false;
}

// Whether the main thread wakes without a signal: once a second, so that a
// held-back limit line is written and the service manager's status line
// follows the counters.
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
          const std::shared_ptr<LineSink>& lines, long descriptorLimit) {
  ServiceNotifier manager(*lines);
  MappingTable table;
  if (!Load(options.configFile, table, *lines)) return 1;
  Shared shared;
  shared.lines = lines;
  // A limit that cannot be told bounds nothing here; the sessions' own cap
  // per mapping still does.
  shared.udpSessions = std::make_shared<SessionBudget>(
      descriptorLimit > 0
          ? static_cast<std::size_t>(std::max(descriptorLimit / 2, kLeastUdpSessions))
          : std::numeric_limits<std::size_t>::max());
  std::shared_ptr<const AccessRules> rules = LoadRules(options, *lines);
  if (!rules) return 1;
  shared.policy->Set(std::move(rules));
  // The gate and its notice outlive the mappers, whose connections hold
  // places at the gate until they end. The gate owns its notice: a
  // connection that outlives the teardown's wait may still give its place
  // back.
  const auto notice = std::make_shared<LimitNotice>(lines, options.maxConnections);
  if (options.maxConnections > 0) {
    shared.gate = std::make_shared<ConnectionGate>(options.maxConnections);
    shared.gate->OnFullChange = [notice](GateState state) { notice->Changed(state); };
  }
  // Declared before the mappers, so it stops after them.
  std::unique_ptr<MetricsServer> metrics;
  if (!StartMetrics(options, shared, metrics)) return 1;
  const MapperSetup setup = SetupFor(options, shared);
  const DatagramPlan datagrams = DatagramPlanFor(options, shared);
  Component mappers(nullptr);
  Applied(ApplyTable(table, mappers, setup, options, datagrams, *lines), *shared.counters, *lines);
  std::string status = StatusText(*shared.counters);
  manager.Ready(status);

  const Ticks ticks = shared.gate || manager.Listens() ? Ticks::kEverySecond : Ticks::kNone;
  for (;;) {
    const int signal = NextSignal(signals, ticks);
    if (signal == 0) {
      notice->Tick();
      // At most once a second, and only when it changed.
      if (!manager.Listens()) continue;
      if (std::string now = StatusText(*shared.counters); now != status) {
        status = std::move(now);
        manager.Status(status);
      }
      continue;
    }
    if (signal == SIGHUP) {
      manager.Reloading();
      // A settings or access file that cannot be loaded now leaves the
      // running mappings and the rules as they are, instead of tearing the
      // mappings down for an empty table or opening the doors. The manager
      // still hears that the reload is over.
      std::shared_ptr<const AccessRules> reloaded;
      if (LoadForReload(options, table, reloaded, *lines)) {
        // New clients meet the new rules; open connections stay.
        shared.policy->Set(std::move(reloaded));
        const ApplyResult result = ApplyTable(table, mappers, setup, options, datagrams, *lines);
        shared.counters->Reloaded();
        if (options.verbose) WriteReloadSummary(result, *lines);
        Applied(result, *shared.counters, *lines);
      }
      status = StatusText(*shared.counters);
      manager.Ready(status);
      continue;
    }
    manager.Stopping();
    TearDownMappings(mappers);
    TearDownDatagramMappings(mappers);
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
  const long descriptorLimit = RaiseDescriptorLimit();

  // Every line from here on, on stdout and stderr alike, goes through one
  // queue, so that an output nobody reads (a paused pager, a stalled
  // journal) never holds up a relay, a reload or the end.
  const auto lines = std::make_shared<LogQueue>(STDOUT_FILENO, STDERR_FILENO);
  const int code = Serve(options, signals, lines, descriptorLimit);
  // What the outputs do not take within the bound is lost: an output
  // nobody reads must not keep the program from ending.
  lines->Close(LogQueue::kFlushTime);
  return code;
}

}  // namespace kestro
