#pragma once
// Loading the settings file for kestrod, which has no dialog to show a
// load failure in.

#include <cstddef>
#include <string>

#include "config/mapping_table.h"

namespace kestro {

// The largest settings file kestrod reads: far above any table it can run
// (a row takes some 30 bytes), far below what it cannot hold.
inline constexpr std::size_t kMaxSettingsBytes = 16 << 20;

// Loads `path` into `table`, read as settled_read.h says. Returns the line
// that names the file and the fault ("kestrod: ..."), with `table`
// unchanged, when the file is missing or cannot be loaded; an empty string
// once it is loaded.
[[nodiscard]] std::string LoadSettingsForDaemon(const std::string& path, MappingTable& table);

// "Error: <message>", the message on one line: how a row that fails is
// reported on stderr.
std::string RowErrorLine(const std::string& message);

}  // namespace kestro
