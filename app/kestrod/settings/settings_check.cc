#include "app/kestrod/settings/settings_check.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "app/kestrod/access/access_file.h"
#include "app/kestrod/counting/status_text.h"
#include "app/kestrod/settings/settings_load.h"
#include "engine/loop_check.h"
#include "engine/mapping_controller.h"
#include "platform/integer_conversion.h"
#include "ui/range_check.h"

namespace kestro {

int CheckSettings(const std::string& configFile) {
  MappingTable table;
  if (const std::string failure = LoadSettingsForDaemon(configFile, table); !failure.empty()) {
    std::cerr << failure << std::endl;
    return 1;
  }
  int good = 0;
  int failed = 0;
  const std::vector<int> rangePorts = table.Range.Enabled && !RangeRuleProblem(table.Range)
                                          ? RangePorts(table.Range)
                                          : std::vector<int>();
  const OwnListeners listeners(table, rangePorts);
  for (const MappingEntry& row : table.Rows) {
    try {
      if (auto loop = listeners.LoopFault(ReadRow(row))) throw std::runtime_error(*loop);
      ++good;
    } catch (const std::exception& e) {
      std::cerr << RowErrorLine(e.what()) << std::endl;
      ++failed;
    }
  }
  if (table.Range.Enabled) {
    if (const auto problem = RangeRuleProblem(table.Range)) {
      std::cerr << RowErrorLine(std::string(*problem)) << std::endl;
      ++failed;
    } else if (auto loop = listeners.RangeLoopFault(table.Range, rangePorts)) {
      std::cerr << RowErrorLine(*loop) << std::endl;
      failed += static_cast<int>(rangePorts.size());
    } else {
      good += static_cast<int>(rangePorts.size());
    }
  }
  std::cout << "check: " << Counted(good, "mapping") << ", " << failed << " failed" << std::endl;
  return failed == 0 ? 0 : 1;
}

int CheckAccess(const std::string& accessFile, const AccessRules& rules) {
  if (accessFile.empty() && rules.Empty()) return 0;  // nothing to say
  AccessRules fromFile;
  if (!accessFile.empty()) {
    if (const std::string failure = LoadAccessFile(accessFile, fromFile); !failure.empty()) {
      std::cerr << failure << std::endl;
      return 1;
    }
  }
  std::cout << "check: "
            << Counted(static_cast<long long>(rules.Size() + fromFile.Size()), "access rule")
            << std::endl;
  return 0;
}

}  // namespace kestro
