#pragma once
// What the settings logic needs of the settings window, and nothing more:
// the texts of the Add fields, the selected lines of the list, and a few
// commands. The window implements it with its toolkit; the tests with a
// fake. The table is never copied into the view's keeping: the view shows
// it when told to and reports edits back through the logic.

#include <string>
#include <vector>

#include "config/mapping_table.h"

namespace kestro {

// The window's edit fields.
enum class SettingsField {
  LocalPort,
  LocalHost,
  RemotePort,
  RemoteHost,
  RangeFrom,
  RangeTo,
  RangeHost,
};

class SettingsView {
 public:
  virtual ~SettingsView() = default;

  virtual std::string FieldText(SettingsField field) const = 0;
  virtual void SetFieldText(SettingsField field, const std::string& text) = 0;

  // Positions in table order of the list lines that are selected.
  virtual std::vector<int> SelectedRows() const = 0;

  // Brings the list, the check box and the range fields in line with the
  // table, after the table changed.
  virtual void ShowTable(const MappingTable& table) = 0;

  virtual void SetRangeFieldsEnabled(bool enabled) = 0;

  // Moves the keyboard focus to the field and selects all its text.
  virtual void FocusAndSelectAll(SettingsField field) = 0;

  virtual void HideWindow() = 0;
};

}  // namespace kestro
