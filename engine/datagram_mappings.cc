#include "engine/datagram_mappings.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "engine/descriptor_budget.h"
#include "engine/loop_check.h"

namespace kestro {

namespace {

std::vector<DatagramMapper*> Mappers(Component& owner) {
  std::vector<DatagramMapper*> mappers;
  for (Component* component : owner.Components()) {
    if (component->Tag() != DatagramMapperTag) continue;
    if (auto* mapper = dynamic_cast<DatagramMapper*>(component)) mappers.push_back(mapper);
  }
  return mappers;
}

// One row or range port that wants a UDP mapper.
struct Wanted {
  RowSettings row;
  bool isRangePort = false;
  DatagramMapper* kept = nullptr;
};

// Starts one mapper; a row's failure is shown, a range port's is silent.
// Like a TCP mapping, it starts only while the descriptor reserve stays
// free.
bool StartMapper(Component& owner, const Wanted& item, DescriptorBudget& descriptors,
                 MessageSink& messages, const DatagramPlan& plan) {
  if (!descriptors.Take()) {
    if (!item.isRangePort) {
      messages.ShowMessage("UDP mapping " + std::to_string(item.row.LocalPort) +
                               " not started: " + descriptors.Shortage(),
                           "Error");
    }
    return false;
  }
  auto* mapper = new DatagramMapper(&owner);  // owned by `owner` (the component model's owner rule)
  mapper->Row = item.row;
  try {
    if (plan.setup) plan.setup(*mapper);
    mapper->Start();
    return true;
  } catch (const std::exception& e) {
    if (!item.isRangePort) messages.ShowMessage(e.what(), "Error");
    delete mapper;
    return false;
  }
}

}  // namespace

void TearDownDatagramMappings(Component& owner) {
  for (DatagramMapper* mapper : Mappers(owner)) delete mapper;
}

ApplyResult ApplyDatagramMappings(const MappingTable& table, Component& owner,
                                  MessageSink& messages, const DatagramPlan& plan) {
  ApplyResult result;
  std::vector<Wanted> wanted;
  MappingTable udpTable;  // the UDP rows alone: the listeners a UDP row could loop onto
  udpTable.Range = table.Range;
  if (plan.relaysUdp) {
    for (const MappingEntry& entry : table.Rows) {
      try {
        const RowSettings row = ReadRow(entry);
        if (!plan.relaysUdp(row.LocalPort)) continue;
        wanted.push_back({row, false, nullptr});
        udpTable.Rows.push_back(entry);
      } catch (const std::exception&) {
        // Reported by the TCP side, which starts every row.
      }
    }
  }
  std::vector<int> rangePorts;
  for (const int port : RangePorts(table.Range)) {
    if (plan.relaysUdp && plan.relaysUdp(port)) rangePorts.push_back(port);
  }
  const OwnListeners listeners(udpTable, rangePorts);
  std::vector<std::string> loops;
  std::erase_if(wanted, [&](const Wanted& item) {
    std::optional<std::string> loop = listeners.LoopFault(item.row);
    if (loop) loops.push_back(std::move(*loop));
    return loop.has_value();
  });
  result.failed += static_cast<int>(loops.size());
  std::optional<std::string> rangeLoop = listeners.RangeLoopFault(table.Range, rangePorts);
  if (rangeLoop) {
    result.failed += static_cast<int>(rangePorts.size());
  } else {
    for (const int port : rangePorts)
      wanted.push_back({RangeRow(port, table.Range), true, nullptr});
  }

  // Each running mapper serves at most one wanted entry, the first that
  // asks for its row.
  std::vector<DatagramMapper*> spare = Mappers(owner);
  for (Wanted& item : wanted) {
    const auto match = std::find_if(spare.begin(), spare.end(), [&](DatagramMapper* mapper) {
      return mapper->Active() && mapper->Row == item.row;
    });
    if (match == spare.end()) continue;
    item.kept = *match;
    spare.erase(match);
  }
  for (DatagramMapper* mapper : spare) {
    if (mapper->Active()) ++result.stopped;
    delete mapper;  // its relay ends with its sessions, and its port is free
  }
  // Counted now that what goes has given its descriptors back.
  DescriptorBudget descriptors;
  for (const Wanted& item : wanted) {
    if (item.kept != nullptr) {
      ++result.kept;
      ++result.active;
      continue;
    }
    if (StartMapper(owner, item, descriptors, messages, plan)) {
      ++result.started;
      ++result.active;
    } else {
      ++result.failed;
    }
  }
  for (const std::string& loop : loops) messages.ShowMessage(loop, "Error");
  if (rangeLoop) messages.ShowMessage(*rangeLoop, "Error");
  return result;
}

}  // namespace kestro
