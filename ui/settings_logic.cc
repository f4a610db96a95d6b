/*
 * Carries out the settings window's commands by editing the shared mapping table and then telling
 * the view what changed. Adding and deleting send the view just the change, so a row must have the
 * same position in the table and in the list. Typed characters come in through KeyPress, and Enter
 * can run a whole command from there. OK tests an enabled range, saves and restarts the mappings,
 * while Cancel loads the table from the file again.
 */
#include "ui/settings_logic.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "config/settings_file.h"
#include "ui/range_check.h"

namespace kestro {

namespace {

KeyVerdict PortFilter(char32_t key) {
  return IsPortFieldKey(key) ? KeyVerdict::Pass : KeyVerdict::Discard;
}

}  // namespace

bool IsPortFieldKey(char32_t key) {
  return (key >= U'0' && key <= U'9') || key == BackspaceKey;
}

// All but restart are held by reference and must outlive this object. Don't call the view here:
// TfrmMain passes itself before its form is set up.
SettingsLogic::SettingsLogic(MappingTable& table, SettingsView& view, MessageSink& messages,
                             const SettingsHome& home, Restart restart)
    : table_(table), view_(view), messages_(messages), home_(home), restart_(std::move(restart)) {}

void SettingsLogic::cmdAddClick() {
  const std::string localPort = view_.FieldText(SettingsField::LocalPort);
  if (localPort.empty()) return;
  const std::string remotePort = view_.FieldText(SettingsField::RemotePort);
  if (remotePort.empty()) return;
  const std::string remoteHost = view_.FieldText(SettingsField::RemoteHost);
  if (remoteHost.empty()) return;
  const std::string localHost = view_.FieldText(SettingsField::LocalHost);

  // Fields is ordered local host, remote port, remote host, as the list's columns show it. The
  // local host may be empty.
  table_.Rows.push_back({localPort, {localHost, remotePort, remoteHost}});
  for (const SettingsField field : {SettingsField::LocalPort, SettingsField::LocalHost,
                                    SettingsField::RemotePort, SettingsField::RemoteHost}) {
    view_.SetFieldText(field, "");
  }
  view_.AppendRow(table_.Rows.back());
}

void SettingsLogic::cmdDelClick() {
  std::vector<int> selected = view_.SelectedRows();
  // RemoveRows needs ascending, distinct, valid positions. With four rows, a selection of 3, 1, 3,
  // 9 becomes 1, 3; row 3 is erased first, then row 1.
  std::sort(selected.begin(), selected.end());
  selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
  std::erase_if(selected, [this](int position) {
    return position < 0 || static_cast<std::size_t>(position) >= table_.Rows.size();
  });
  if (selected.empty()) return;
  // From the back, so that each position still names the row it named.
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
    table_.Rows.erase(table_.Rows.begin() + *it);
  }
  view_.RemoveRows(selected);
}

void SettingsLogic::chkRangeClick(bool checked) {
  table_.Range.Enabled = checked;
  view_.SetRangeFieldsEnabled(checked);
}

// The text goes into the table as typed; it is not tested until OK, and then only if the range is
// enabled.
void SettingsLogic::RangeFieldEdited(SettingsField field, const std::string& text) {
  switch (field) {
    case SettingsField::RangeFrom:
      table_.Range.FirstPort = text;
      break;
    case SettingsField::RangeTo:
      table_.Range.LastPort = text;
      break;
    case SettingsField::RangeHost:
      table_.Range.RangeHost = text;
      break;
    default:
      break;  // the Add fields are the view's own texts
  }
}

void SettingsLogic::EnterMovesTo(char32_t key, SettingsField next) {
  if (key == EnterKey) view_.FocusAndSelectAll(next);
}

KeyVerdict SettingsLogic::txtLocalPortKeyPress(char32_t key) {
  EnterMovesTo(key, SettingsField::LocalHost);
  return PortFilter(key);
}

KeyVerdict SettingsLogic::txtLocalHostKeyPress(char32_t key) {
  EnterMovesTo(key, SettingsField::RemotePort);
  return KeyVerdict::Pass;  // Enter included: a host field keeps what is typed
}

KeyVerdict SettingsLogic::txtRemotePortKeyPress(char32_t key) {
  EnterMovesTo(key, SettingsField::RemoteHost);
  return PortFilter(key);
}

KeyVerdict SettingsLogic::txtRemoteHostKeyPress(char32_t key) {
  if (key == EnterKey) cmdAddClick();
  return KeyVerdict::Pass;
}

KeyVerdict SettingsLogic::txtRangeFromKeyPress(char32_t key) {
  EnterMovesTo(key, SettingsField::RangeTo);
  return PortFilter(key);
}

KeyVerdict SettingsLogic::txtRangeToKeyPress(char32_t key) {
  // If OK raises, no verdict is returned, and the window's event filter then drops the character.
  if (key == EnterKey) cmdOKClick();
  return PortFilter(key);
}

KeyVerdict SettingsLogic::KeyPress(SettingsField field, char32_t key) {
  switch (field) {
    case SettingsField::LocalPort:
      return txtLocalPortKeyPress(key);
    case SettingsField::LocalHost:
      return txtLocalHostKeyPress(key);
    case SettingsField::RemotePort:
      return txtRemotePortKeyPress(key);
    case SettingsField::RemoteHost:
      return txtRemoteHostKeyPress(key);
    case SettingsField::RangeFrom:
      return txtRangeFromKeyPress(key);
    case SettingsField::RangeTo:
      return txtRangeToKeyPress(key);
    case SettingsField::RangeHost:
      break;
  }
  return KeyVerdict::Pass;
}

void SettingsLogic::cmdOKClick() {
  if (table_.Range.Enabled) {
    // With a host given, 8000 to 8249 passes as 250 ports, while 8000 to 8250 is refused as too
    // large. Returning before HideWindow leaves the window open for correction.
    if (const auto problem = RangeRuleProblem(table_.Range)) {
      messages_.ShowMessage(std::string(*problem), std::string(ErrorCaption));
      return;
    }
  }
  view_.HideWindow();
  // A file written by the program always has both range ports, whether the
  // range is on or not.
  if (table_.Range.FirstPort.empty()) table_.Range.FirstPort = "0";
  if (table_.Range.LastPort.empty()) table_.Range.LastPort = "0";
  // The "0" defaults went into the table only, so the fields must be told.
  view_.ShowRangeRule(table_.Range);  // the rows are as shown: the list stays
  if (home_.CreateOnSave) {
    // Deliberately unchecked: a folder that cannot be made leaves a file
    // that cannot be written, and the save reports that in its own words.
    static_cast<void>(CreateSettingsFolder(home_.Directory));
  }
  // If this raises on a short row, restart_ is not reached, though the window is already hidden.
  SaveSettings(table_, home_.Directory, messages_);
  // A save failure has been shown; the mappings follow the table anyway.
  restart_();
}

void SettingsLogic::cmdCancelClick() {
  view_.HideWindow();
  Reload();
}

// Unlike Cancel, this reloads nothing: unsaved edits stay in the table, and a later OK would save
// them.
bool SettingsLogic::FormCloseQuery() {
  view_.HideWindow();
  return false;
}

void SettingsLogic::Reload() {
  LoadSettings(table_, home_.Directory, messages_);
  ShowTable();
}

void SettingsLogic::ShowTable() {
  view_.ShowTable(table_);
  // Setting the check box from code does not emit the clicked signal that leads to chkRangeClick,
  // so the fields' enabled state is set here.
  view_.SetRangeFieldsEnabled(table_.Range.Enabled);
}

}  // namespace kestro
