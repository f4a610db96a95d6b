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
  // table, after the table was replaced as a whole (a load). The list is
  // rebuilt, so its selection and scroll position start afresh.
  virtual void ShowTable(const MappingTable& table) = 0;

  // The smaller changes keep the other lines as they are, selected or not,
  // and the list where it was scrolled to.
  // A row was appended to the table.
  virtual void AppendRow(const MappingEntry& row) = 0;
  // The rows at these positions (ascending, distinct, valid) were removed.
  virtual void RemoveRows(const std::vector<int>& positions) = 0;
  // Only the range rule changed: the check box and the range fields follow.
  virtual void ShowRangeRule(const RangeRule& range) = 0;

  virtual void SetRangeFieldsEnabled(bool enabled) = 0;

  // Moves the keyboard focus to the field and selects all its text.
  virtual void FocusAndSelectAll(SettingsField field) = 0;

  virtual void HideWindow() = 0;
};

}  // namespace kestro
