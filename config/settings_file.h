#pragma once
// The settings file: the mapping table stored as plain text beside the
// executable. Line 1 holds the range rule, FirstPort|Yes-or-No|LastPort|
// RangeHost; every further line one row, LocalPort|LocalHost|RemotePort|
// RemoteHost. The writer ends every line with CR LF; the reader accepts any
// line break (see text_lines.h). Reading and writing are not exact inverses:
// an empty last field is dropped on reading.

#include <string>
#include <string_view>

#include "config/mapping_table.h"
#include "config/message_sink.h"
#include "config/settings_parser.h"

namespace kestro {

inline constexpr std::string_view SettingsFileName = "Kestro.cfg";

inline constexpr std::string_view LoadFailedMessage = "Failed to load the settings!";
inline constexpr std::string_view SaveFailedMessage = "Failed to save the settings!";
inline constexpr std::string_view ErrorCaption = "Error";

// Replaces the table's rows and sets its range rule from the file in
// `directory` (which ends with "/"). Without a file nothing changes. A file
// that cannot be read, holds no non-empty line or holds a NUL byte shows
// the load message; the
// table then has no rows and the range rule keeps its values. Never raises
// for any of these.
void LoadSettings(MappingTable& table, const std::string& directory, MessageSink& messages);

// Writes the table to the file in `directory`, replacing it atomically: on
// failure the save message is shown and the old file stays as it was.
// Raises EListError(2) before writing anything when a row has fewer than
// three fields; that failure is the caller's to report.
void SaveSettings(const MappingTable& table, const std::string& directory, MessageSink& messages);

// The same for the text of a settings file already read: replaces the
// table's rows and sets its range rule, or shows the load message when the
// text holds no non-empty line or holds a NUL byte (the table then has no
// rows).
void LoadSettingsText(MappingTable& table, std::string_view text, MessageSink& messages);

// The same for a settings file at any path, for a program told where its
// settings are instead of keeping them beside the executable.
void LoadSettingsFile(MappingTable& table, const std::string& path, MessageSink& messages);
void SaveSettingsFile(const MappingTable& table, const std::string& path, MessageSink& messages);

}  // namespace kestro
