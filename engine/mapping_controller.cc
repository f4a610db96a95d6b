#include "engine/mapping_controller.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "engine/descriptor_budget.h"
#include "engine/loop_check.h"
#include "engine/mapped_port.h"
#include "net/server/parking_thread_mgr.h"
#include "net/stack/endpoint_text.h"
#include "net/stack/global_stack.h"
#include "platform/exception.h"
#include "platform/format.h"
#include "platform/integer_conversion.h"

namespace kestro {

namespace {

constexpr int kHighestPort = 65535;

// A port number the user did not mean must not be cut down to 16 bits and
// bound silently.
int CheckedPort(std::int32_t port) {
  if (port < 0 || port > kHighestPort) {
    throw Exception(Format("'%d' is not a valid port number", {port}));
  }
  return port;
}

// A mapper that remembers the row it listens for, so that a reload can
// tell whether the new table still asks for it.
class RowMapper final : public TIdMappedPortTCP {
 public:
  using TIdMappedPortTCP::TIdMappedPortTCP;
  std::optional<RowSettings> row;  // set once the mapper listens
};

std::vector<TIdMappedPortTCP*> Mappers(Component& owner) {
  std::vector<TIdMappedPortTCP*> mappers;
  for (Component* component : owner.Components()) {
    if (component->Tag() != MapperTag) continue;
    if (auto* mapper = dynamic_cast<TIdMappedPortTCP*>(component)) mappers.push_back(mapper);
  }
  return mappers;
}

// The thread manager all mappers share, the one thread manager `owner`
// holds. It keeps the threads of ended connections parked for the next
// ones, so a connection seldom pays for creating a thread. It outlives
// restarts: parked threads hold nothing of the mappers that used them.
TIdThreadMgr& SharedThreadMgr(Component& owner) {
  for (Component* component : owner.Components()) {
    if (auto* manager = dynamic_cast<TIdThreadMgr*>(component)) return *manager;
  }
  return *new ParkingThreadMgr(&owner);  // owned by `owner` (the component model's owner rule)
}

RowMapper* NewMapper(Component& owner) {
  TIdThreadMgr& manager = SharedThreadMgr(owner);
  auto* mapper = new RowMapper(&owner);  // owned by `owner` (the component model's owner rule)
  mapper->SetThreadMgr(&manager);
  return mapper;
}

// What every start of a restart or reload shares: where the table listens,
// and the descriptors the mappings may still take.
struct StartContext {
  const OwnListeners& listeners;
  DescriptorBudget descriptors;
  int rangePortsShort = 0;  // range ports not started for want of descriptors
};

void StartRow(RowMapper& mapper, const MappingEntry& row, StartContext& context,
              const MapperSetup& setup) {
  mapper.SetActive(false);
  mapper.SetTag(MapperTag);
  const RowSettings settings = ReadRow(row);
  if (auto loop = context.listeners.LoopFault(settings)) throw Exception(std::move(*loop));
  if (!context.descriptors.Take()) {
    throw Exception("Mapping " +
                    (settings.LocalHost.empty()
                         ? std::to_string(settings.LocalPort)
                         : EndpointText(settings.LocalHost, settings.LocalPort)) +
                    " not started: " + context.descriptors.Shortage());
  }
  mapper.SetDefaultPort(settings.LocalPort);
  mapper.MappedPort = settings.MappedPort;
  mapper.MappedHost = settings.MappedHost;
  // A local host keeps the mapping on that address (a name on its first
  // address, IPv4 before IPv6); without one it listens on all local
  // addresses of both families.
  if (settings.LocalHost.empty()) {
    mapper.Bindings().AddAllAddressBindings();
  } else {
    mapper.Bindings().AddBinding().SetIP(GlobalStack()->HostToIP(settings.LocalHost));
  }
  if (setup) setup(mapper);
  mapper.SetActive(true);
  mapper.row = settings;
}

void StartRangePort(RowMapper& mapper, const RowSettings& settings, const MapperSetup& setup) {
  mapper.SetActive(false);
  mapper.SetTag(MapperTag);
  mapper.SetDefaultPort(settings.LocalPort);
  mapper.Bindings().AddAllAddressBindings();  // both families, as a row without a local host
  mapper.MappedPort = settings.MappedPort;
  mapper.MappedHost = settings.MappedHost;
  if (setup) setup(mapper);
  mapper.SetActive(true);
  mapper.row = settings;
}

enum class Start { kListening, kFailed };

// Starts a row's mapper; a failure is shown and the mapper stays, tagged
// and inactive, until the next restart or reload.
Start StartRowReporting(Component& owner, const MappingEntry& row, StartContext& context,
                        MessageSink& messages, const MapperSetup& setup) {
  RowMapper* mapper = NewMapper(owner);
  try {
    StartRow(*mapper, row, context, setup);
    return Start::kListening;
  } catch (const std::exception& e) {
    mapper->SetTag(MapperTag);
    messages.ShowMessage(e.what(), "Error");
    return Start::kFailed;
  }
}

// The same for a range port, whose failure is silent; the ports left out
// for want of descriptors are counted, to be told once for the range.
Start StartRangePortQuietly(Component& owner, const RowSettings& settings, StartContext& context,
                            const MapperSetup& setup) {
  if (!context.descriptors.Take()) {
    ++context.rangePortsShort;
    return Start::kFailed;
  }
  RowMapper* mapper = NewMapper(owner);
  try {
    StartRangePort(*mapper, settings, setup);
    return Start::kListening;
  } catch (const std::exception&) {
    mapper->SetTag(MapperTag);
    return Start::kFailed;
  }
}

void Count(RestartResult& result, Start start) {
  ++(start == Start::kListening ? result.active : result.failed);
}

void ReportRangeShortage(const StartContext& context, const RangeRule& range,
                         MessageSink& messages) {
  if (context.rangePortsShort == 0) return;
  messages.ShowMessage("Port range " + range.FirstPort + "-" + range.LastPort + ": " +
                           std::to_string(context.rangePortsShort) +
                           " ports not started: " + context.descriptors.Shortage(),
                       "Error");
}

// The range's ports, or none, after one message, when the range would relay
// onto the program's own listeners; its ports then count as failed.
std::vector<int> RangePortsWithoutLoop(const MappingTable& table, const OwnListeners& listeners,
                                       MessageSink& messages, RestartResult& result) {
  std::vector<int> ports = RangePorts(table.Range);
  if (auto loop = listeners.RangeLoopFault(table.Range, ports)) {
    messages.ShowMessage(*loop, "Error");
    result.failed += static_cast<int>(ports.size());
    ports.clear();
  }
  return ports;
}

// What a reload wants: one entry per row and per range port, in table
// order, with the mapper of the running set that serves it already.
struct Wanted {
  const MappingEntry* entry = nullptr;  // null for a range port
  std::optional<RowSettings> row;       // null for a row that cannot be read
  RowMapper* kept = nullptr;
  bool listenerDied = false;  // its mapper was stopped, to be started again
};

}  // namespace

// A negative first port with a
// last one that is not makes no mapper, nor does a first port above the
// last. A negative last port makes none either, and ports above 65535 are
// skipped: both could only come from a hand-edited file, and would
// otherwise loop over billions of ports.
std::vector<int> RangePorts(const RangeRule& range) {
  std::vector<int> ports;
  if (!range.Enabled) return ports;
  const std::int32_t first = IntegerOrZero(range.FirstPort);
  const std::int32_t last = IntegerOrZero(range.LastPort);
  if (first < 0 || last < 0 || first > last) return ports;
  const int end = std::min<std::int32_t>(last, kHighestPort);
  for (int port = first; port <= end; ++port) ports.push_back(port);
  return ports;
}

RowSettings RangeRow(int port, const RangeRule& range) {
  RowSettings settings;
  settings.LocalPort = port;
  settings.MappedPort = port;
  settings.MappedHost = range.RangeHost;
  return settings;
}

RowSettings ReadRow(const MappingEntry& row) {
  RowSettings settings;
  settings.LocalPort = CheckedPort(StrictInteger(row.LocalPort));
  settings.MappedPort = CheckedPort(StrictInteger(row.Field(RemotePortField)));
  settings.MappedHost = row.Field(RemoteHostField);
  settings.LocalHost = row.Field(LocalHostField);
  return settings;
}

// All mappers are stopped together and their connections given one shared
// wait, so the teardown lasts about as long as the slowest connection takes
// to end, not the sum of every mapper's wait.
void TearDownMappings(Component& owner) {
  const std::vector<TIdMappedPortTCP*> mappers = Mappers(owner);
  EndServersTogether({mappers.begin(), mappers.end()});
  for (TIdMappedPortTCP* mapper : mappers) delete mapper;
}

RestartResult RestartMappings(const MappingTable& table, Component& owner, MessageSink& messages,
                              const MapperSetup& setup) {
  TearDownMappings(owner);
  RestartResult result;
  const OwnListeners listeners(table, RangePorts(table.Range));
  StartContext context{listeners, {}};
  for (const MappingEntry& row : table.Rows) {
    Count(result, StartRowReporting(owner, row, context, messages, setup));
  }
  for (const int port : RangePortsWithoutLoop(table, listeners, messages, result)) {
    Count(result, StartRangePortQuietly(owner, RangeRow(port, table.Range), context, setup));
  }
  ReportRangeShortage(context, table.Range, messages);
  return result;
}

ApplyResult ApplyMappings(const MappingTable& fullTable, Component& owner, MessageSink& messages,
                          const MapperSetup& setup, const PortFilter& servesTcp) {
  // The rows and range ports that relay TCP; a row that cannot be read
  // stays, to be reported.
  MappingTable table = fullTable;
  std::vector<int> rangePorts = RangePorts(table.Range);
  if (servesTcp) {
    std::erase_if(table.Rows, [&](const MappingEntry& entry) {
      try {
        return !servesTcp(ReadRow(entry).LocalPort);
      } catch (const std::exception&) {
        return false;
      }
    });
    std::erase_if(rangePorts, [&](int port) { return !servesTcp(port); });
  }
  const OwnListeners listeners(table, rangePorts);
  const std::optional<std::string> rangeLoop = listeners.RangeLoopFault(table.Range, rangePorts);
  std::vector<Wanted> wanted;
  for (const MappingEntry& entry : table.Rows) {
    Wanted item;
    item.entry = &entry;
    try {
      item.row = ReadRow(entry);
      // A row that now loops no longer keeps the mapper that served it.
      if (listeners.LoopFault(*item.row)) item.row.reset();
    } catch (const std::exception&) {
      // Left without a row: it is started below, which reports the fault.
    }
    wanted.push_back(std::move(item));
  }
  // A range that loops wants no mapper: its running ones are stopped.
  for (const int port : rangeLoop ? std::vector<int>() : rangePorts) {
    Wanted item;
    item.row = RangeRow(port, table.Range);
    wanted.push_back(std::move(item));
  }

  // Each listening mapper serves at most one wanted entry, the first that
  // asks for its row; a second equal row gets a mapper of its own, which
  // fails to bind as it always has.
  std::vector<RowMapper*> spare;
  std::vector<TIdTCPServer*> ending;
  ApplyResult result;
  for (TIdMappedPortTCP* mapper : Mappers(owner)) {
    auto* keyed = dynamic_cast<RowMapper*>(mapper);
    if (keyed != nullptr && keyed->Active() && keyed->row) {
      spare.push_back(keyed);
    } else {
      ending.push_back(mapper);  // failed before: tried again below
    }
  }
  for (Wanted& item : wanted) {
    if (!item.row) continue;
    const auto match = std::find_if(spare.begin(), spare.end(),
                                    [&](RowMapper* m) { return *m->row == *item.row; });
    if (match == spare.end()) continue;
    RowMapper* mapper = *match;
    spare.erase(match);
    if (mapper->Listening()) {
      item.kept = mapper;
    } else {
      // Its listener has ended for good (out of memory, its socket gone):
      // kept, it would leave the port unserved until the next restart.
      item.listenerDied = true;
      ending.push_back(mapper);
    }
  }
  result.stopped = static_cast<int>(spare.size());
  ending.insert(ending.end(), spare.begin(), spare.end());
  // Everything that goes is gone before anything new binds.
  EndServersTogether(ending);
  for (TIdTCPServer* mapper : ending) delete mapper;

  // Counted now that what goes has given its descriptors back.
  StartContext context{listeners, {}};
  for (const Wanted& item : wanted) {
    Start start = Start::kListening;
    if (item.kept != nullptr) {
      ++result.kept;
    } else {
      start = item.entry != nullptr
                  ? StartRowReporting(owner, *item.entry, context, messages, setup)
                  : StartRangePortQuietly(owner, *item.row, context, setup);
      if (start == Start::kListening) {
        ++result.started;
        if (item.listenerDied) ++result.restarted;
      }
    }
    Count(result, start);
  }
  ReportRangeShortage(context, table.Range, messages);
  // After the rows, as a restart reports it.
  if (rangeLoop) {
    messages.ShowMessage(*rangeLoop, "Error");
    result.failed += static_cast<int>(rangePorts.size());
  }
  return result;
}

}  // namespace kestro
