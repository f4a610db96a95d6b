#include "config/settings_file.h"

#include <initializer_list>
#include <new>

#include "config/file_io.h"

namespace kestro {

namespace {

constexpr std::string_view LineBreak = "\r\n";
constexpr std::string_view EnabledText = "Yes";
constexpr std::string_view DisabledText = "No";

std::string SettingsPath(const std::string& directory) {
  return directory + std::string(SettingsFileName);
}

// The first row of a freshly read file is the range rule. Each range field
// is set only when the row has its position, so an empty last field (which
// the reader drops) leaves the value already in memory.
void TakeRangeRule(MappingTable& table) {
  const MappingEntry first = std::move(table.Rows.front());
  table.Rows.erase(table.Rows.begin());
  const std::size_t count = first.Fields.size();
  table.Range.FirstPort = first.LocalPort;
  if (count > 1) table.Range.LastPort = first.Fields[1];
  if (count > 2) table.Range.RangeHost = first.Fields[2];
  // Only the exact text switches the range on; "yes" or "YES" do not.
  table.Range.Enabled = count > 0 && first.Fields[0] == EnabledText;
}

void AppendLine(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (const std::string_view field : fields) {
    if (!first) out += FieldSeparator;
    out += field;
    first = false;
  }
  out += LineBreak;
}

std::string RenderSettings(const MappingTable& table) {
  std::string out;
  const RangeRule& range = table.Range;
  AppendLine(out, {range.FirstPort, range.Enabled ? EnabledText : DisabledText, range.LastPort,
                   range.RangeHost});
  for (const MappingEntry& row : table.Rows) {
    // Position 2 first, so a short row fails with EListError(2) whatever it
    // lacks.
    const std::string& remoteHost = row.Field(RemoteHostField);
    const std::string& remotePort = row.Field(RemotePortField);
    const std::string& localHost = row.Field(LocalHostField);
    AppendLine(out, {row.LocalPort, localHost, remotePort, remoteHost});
  }
  return out;
}

void ShowLoadFailure(MessageSink& messages) {
  messages.ShowMessage(std::string(LoadFailedMessage), std::string(ErrorCaption));
}

}  // namespace

void LoadSettings(MappingTable& table, const std::string& directory, MessageSink& messages) {
  LoadSettingsFile(table, SettingsPath(directory), messages);
}

void SaveSettings(const MappingTable& table, const std::string& directory, MessageSink& messages) {
  SaveSettingsFile(table, SettingsPath(directory), messages);
}

void LoadSettingsFile(MappingTable& table, const std::string& path, MessageSink& messages) {
  if (!PathExists(path)) return;  // nothing saved yet: keep what is in memory

  table.Rows.clear();
  try {
    std::string text;
    if (ReadWholeFile(path, text)) {
      ShowLoadFailure(messages);
      return;
    }
    LoadSettingsText(table, text, messages);
  } catch (const std::bad_alloc&) {
    // A file too large to hold is a file that cannot be read.
    table.Rows.clear();
    ShowLoadFailure(messages);
  }
}

void LoadSettingsText(MappingTable& table, std::string_view text, MessageSink& messages) {
  table.Rows.clear();
  // The writer never writes a NUL: a file that holds one is not a settings
  // file (a binary, a damaged disk block), and reading it up to the NUL
  // would silently drop every row after it.
  if (text.find('\0') != std::string_view::npos) {
    ShowLoadFailure(messages);
    return;
  }
  ParseMappingLines(table, text);
  if (table.Rows.empty()) {  // no non-empty line: no range rule to take
    ShowLoadFailure(messages);
    return;
  }
  TakeRangeRule(table);
}

void SaveSettingsFile(const MappingTable& table, const std::string& path, MessageSink& messages) {
  const std::string bytes = RenderSettings(table);  // may raise EListError(2): nothing written
  if (ReplaceFileAtomically(path, bytes)) {
    messages.ShowMessage(std::string(SaveFailedMessage), std::string(ErrorCaption));
  }
}

}  // namespace kestro
