#pragma once
// What the settings window does, apart from any toolkit. It keeps no data
// of its own: the list and the range controls are the mapping table, which
// every command edits in place, and the Add fields are the view's texts.
// The window calls the handler of each user action; the handlers call back
// into the view. A handler may raise (OK on a row with fewer than three
// fields); reporting that is the caller's business, as for any handler.

#include <functional>
#include <string>

#include "config/mapping_table.h"
#include "config/message_sink.h"
#include "config/settings_home.h"
#include "ui/settings_view.h"

namespace kestro {

enum class KeyVerdict { Pass, Discard };

// The typed characters the key handlers care about.
inline constexpr char32_t EnterKey = 13;
inline constexpr char32_t BackspaceKey = 8;

class SettingsLogic {
 public:
  // Starts the mappings anew from the table; RestartMappings in the
  // program, a counter in tests.
  using Restart = std::function<void()>;

  // `home` is where the settings file lives; it is read at each load and
  // save, so it may be filled in after construction.
  SettingsLogic(MappingTable& table, SettingsView& view, MessageSink& messages,
                const SettingsHome& home, Restart restart);

  // Appends a row from the four Add fields and empties them; does nothing
  // while the local port, remote port or remote host is empty.
  void cmdAddClick();
  // Deletes every selected row.
  void cmdDelClick();
  // The check box changed: the range follows it, and so do its fields.
  void chkRangeClick(bool checked);
  // The user edited a range field (first port, last port or host).
  void RangeFieldEdited(SettingsField field, const std::string& text);

  // Each typed character of the Add and range fields, before the field sees
  // it: Enter first runs the field's Enter action, then the port fields
  // discard everything but the digits and backspace.
  KeyVerdict txtLocalPortKeyPress(char32_t key);
  KeyVerdict txtLocalHostKeyPress(char32_t key);
  KeyVerdict txtRemotePortKeyPress(char32_t key);
  KeyVerdict txtRemoteHostKeyPress(char32_t key);
  KeyVerdict txtRangeFromKeyPress(char32_t key);
  KeyVerdict txtRangeToKeyPress(char32_t key);
  // Dispatches to the handler of `field`; a field without one passes all.
  KeyVerdict KeyPress(SettingsField field, char32_t key);

  // Tests an enabled range, then hides, writes "0" into empty range ports,
  // saves and restarts. A failed range test shows its message and changes
  // nothing. Raises EListError(2), after the "0" defaults and before
  // anything is saved or restarted, when a row has fewer than three fields.
  void cmdOKClick();
  // Hides and reads the file again; nothing is restarted.
  void cmdCancelClick();
  // A close request only hides; the answer is always "may not close".
  bool FormCloseQuery();

  // Reads the file into the table and shows the result: at start-up and on
  // Cancel.
  void Reload();

 private:
  void EnterMovesTo(char32_t key, SettingsField next);
  void ShowTable();

  MappingTable& table_;
  SettingsView& view_;
  MessageSink& messages_;
  const SettingsHome& home_;
  Restart restart_;
};

// True for the characters a port field accepts when typed: "0" to "9" and
// backspace.
bool IsPortFieldKey(char32_t key);

}  // namespace kestro
