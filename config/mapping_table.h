#pragma once
// The mapping table: the whole configuration of the program, an ordered list
// of mapping rows plus one port-range rule. All values are held as texts and
// converted only where they are used, so a row read from a hand-edited file
// is kept exactly as it was written.

#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// The separator between the fields of a line of the settings file.
inline constexpr std::string_view FieldSeparator = "|";

// Positions within MappingEntry::Fields.
inline constexpr int LocalHostField = 0;  // stored and shown, never used for listening
inline constexpr int RemotePortField = 1;
inline constexpr int RemoteHostField = 2;

struct MappingEntry {
  std::string LocalPort;
  // A row made by the settings window has exactly three fields; a row read
  // from the file has as many as its line gives. Positions from 3 on are
  // kept but neither shown nor saved.
  std::vector<std::string> Fields;

  // Raises EListError(position) when the row has no such position.
  const std::string& Field(int position) const;

  bool operator==(const MappingEntry&) const = default;
};

struct RangeRule {
  bool Enabled = false;
  std::string FirstPort;
  std::string LastPort;
  std::string RangeHost;

  bool operator==(const RangeRule&) const = default;
};

struct MappingTable {
  std::vector<MappingEntry> Rows;
  RangeRule Range;

  bool operator==(const MappingTable&) const = default;
};

}  // namespace kestro
