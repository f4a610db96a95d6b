#pragma once
// Loading the settings file for kestrod, which has no dialog to show a
// load failure in.

#include <string>

#include "config/mapping_table.h"

namespace kestro {

// Loads `path` into `table`; false, with a line on stderr naming the file,
// when the file is missing or cannot be loaded (`table` is then unchanged).
bool LoadSettingsForDaemon(const std::string& path, MappingTable& table);

// "Error: <message>" on stderr, the message on one line.
void PrintRowError(const std::string& message);

}  // namespace kestro
