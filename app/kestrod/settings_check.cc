/*
 * Tries out the settings and the access rules and turns the result into printed lines and an exit
 * code. CheckSettings loads the table, lets ReadRow raise for a wrong row and then tests the port
 * range; CheckAccess only loads and counts.
 */
#include "app/kestrod/settings_check.h"

#include <algorithm>
#include <exception>
#include <iostream>

#include "app/kestrod/access_file.h"
#include "app/kestrod/settings_load.h"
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
  for (const MappingEntry& row : table.Rows) {
    // Caught row by row, so one wrong row does not hide the faults of those after it.
    try {
      ReadRow(row);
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
    } else {
      // Ports above 65535 are skipped when the range starts, as here.
      const int last = std::min(IntegerOrZero(table.Range.LastPort), 65535);
      // A range 65530-70000 adds 65535 - 65530 + 1 = 6; one that starts at 65540 would give -4 and
      // adds 0.
      good += std::max(0, last - IntegerOrZero(table.Range.FirstPort) + 1);
    }
  }
  std::cout << "check: " << good << " mappings, " << failed << " failed" << std::endl;
  return failed == 0 ? 0 : 1;
}

int CheckAccess(const std::string& accessFile, const AccessRules& rules) {
  if (accessFile.empty() && rules.Empty()) return 0;  // nothing to say
  // The file's rules are kept apart from `rules`, which stays unchanged.
  AccessRules fromFile;
  if (!accessFile.empty()) {
    if (const std::string failure = LoadAccessFile(accessFile, fromFile); !failure.empty()) {
      std::cerr << failure << std::endl;
      return 1;
    }
  }
  std::cout << "check: " << rules.Size() + fromFile.Size() << " access rules" << std::endl;
  return 0;
}

}  // namespace kestro
