#include "engine/mapping_controller.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "engine/mapped_port.h"
#include "net/server/parking_thread_mgr.h"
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

std::vector<TIdMappedPortTCP*> Mappers(Component& owner) {
  std::vector<TIdMappedPortTCP*> mappers;
  for (Component* component : owner.Components()) {
    if (component->Tag() != MapperTag) continue;
    if (auto* mapper = dynamic_cast<TIdMappedPortTCP*>(component)) mappers.push_back(mapper);
  }
  return mappers;
}

// The thread manager all mappers share. It keeps the threads of ended
// connections parked for the next ones, so a connection seldom pays for
// creating a thread. It outlives restarts: parked threads hold nothing of
// the mappers that used them.
TIdThreadMgr& SharedThreadMgr(Component& owner) {
  for (Component* component : owner.Components()) {
    if (auto* manager = dynamic_cast<ParkingThreadMgr*>(component)) return *manager;
  }
  return *new ParkingThreadMgr(&owner);
}

TIdMappedPortTCP* NewMapper(Component& owner) {
  TIdThreadMgr& manager = SharedThreadMgr(owner);
  auto* mapper = new TIdMappedPortTCP(&owner);
  mapper->SetThreadMgr(&manager);
  return mapper;
}

void StartRow(TIdMappedPortTCP& mapper, const MappingEntry& row, const MapperSetup& setup) {
  mapper.SetActive(false);
  mapper.SetTag(MapperTag);
  const RowSettings settings = ReadRow(row);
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
}

}  // namespace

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

  for (const MappingEntry& row : table.Rows) {
    auto* mapper = NewMapper(owner);
    try {
      StartRow(*mapper, row, setup);
      ++result.active;
    } catch (const std::exception& e) {
      // The mapper stays, tagged and inactive, until the next restart.
      mapper->SetTag(MapperTag);
      ++result.failed;
      messages.ShowMessage(e.what(), "Error");
    }
  }

  if (!table.Range.Enabled) return result;
  const std::int32_t first = IntegerOrZero(table.Range.FirstPort);
  const std::int32_t last = IntegerOrZero(table.Range.LastPort);
  // A negative first port with a last one that is not makes no mapper, nor
  // does a first port above the last. A negative last port makes none
  // either, and ports above 65535 are skipped: both could only come from a
  // hand-edited file, and would otherwise loop over billions of ports.
  if (first < 0 || last < 0 || first > last) return result;
  const int end = std::min<std::int32_t>(last, kHighestPort);
  for (int port = first; port <= end; ++port) {
    auto* mapper = NewMapper(owner);
    try {
      mapper->SetActive(false);
      mapper->SetTag(MapperTag);
      mapper->SetDefaultPort(port);
      mapper->Bindings().AddAllAddressBindings();
      mapper->MappedPort = port;
      mapper->MappedHost = table.Range.RangeHost;
      if (setup) setup(*mapper);
      mapper->SetActive(true);
      ++result.active;
    } catch (const std::exception&) {
      // Range ports fail silently; the mapper stays inactive until the
      // next restart.
      mapper->SetTag(MapperTag);
      ++result.failed;
    }
  }
  return result;
}

}  // namespace kestro
