#pragma once
// Loading the settings file for kestrod, which has no dialog to show a
// load failure in.

#include <string>

#include "config/mapping_table.h"

namespace kestro {

// Loads `path` into `table`. Returns the line that names the file and the
// fault ("kestrod: ..."), with `table` unchanged, when the file is missing
// or cannot be loaded; an empty string once it is loaded.
[[nodiscard]] std::string LoadSettingsForDaemon(const std::string& path, MappingTable& table);

// "Error: <message>", the message on one line: how a row that fails is
// reported on stderr.
std::string RowErrorLine(const std::string& message);

}  // namespace kestro
