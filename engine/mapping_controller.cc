#include "engine/mapping_controller.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "engine/mapped_port.h"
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

Component* FirstMapper(Component& owner) {
  for (Component* component : owner.Components()) {
    if (component->Tag() == MapperTag) return component;
  }
  return nullptr;
}

void StartRow(TIdMappedPortTCP& mapper, const MappingEntry& row, const MapperSetup& setup) {
  mapper.SetActive(false);
  mapper.SetTag(MapperTag);
  const RowSettings settings = ReadRow(row);
  mapper.SetDefaultPort(settings.LocalPort);
  mapper.MappedPort = settings.MappedPort;
  mapper.MappedHost = settings.MappedHost;
  // A local host keeps the mapping on that address; without one it listens
  // on all local addresses.
  if (!settings.LocalHost.empty()) {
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

void TearDownMappings(Component& owner) {
  while (Component* mapper = FirstMapper(owner)) delete mapper;
}

RestartResult RestartMappings(const MappingTable& table, Component& owner, MessageSink& messages,
                              const MapperSetup& setup) {
  TearDownMappings(owner);
  RestartResult result;

  for (const MappingEntry& row : table.Rows) {
    auto* mapper = new TIdMappedPortTCP(&owner);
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
    auto* mapper = new TIdMappedPortTCP(&owner);
    try {
      mapper->SetActive(false);
      mapper->SetTag(MapperTag);
      mapper->SetDefaultPort(port);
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
