#pragma once
// Turning the text of the settings file into mapping rows.

#include <string>
#include <string_view>

#include "config/mapping_table.h"

namespace kestro {

// How the separators of a line become field boundaries: ReplaceRepeatedly
// converts at most ReplacePasses separators per call, and a line's rest gets
// at most ReplaceCalls calls. Separators beyond the product stay in the last
// field as characters.
inline constexpr int ReplacePasses = 1000;
inline constexpr int ReplaceCalls = 100;
inline constexpr std::size_t MaxFieldBoundaries =
    static_cast<std::size_t>(ReplacePasses) * ReplaceCalls;

// Replaces the first occurrence of `pattern` by `replacement`, pass after
// pass, until `pattern` no longer occurs or ReplacePasses passes have run.
// Each pass searches from the start of the text again. An empty pattern
// occurs nowhere, so it leaves the text unchanged.
std::string ReplaceRepeatedly(std::string text, std::string_view pattern,
                              std::string_view replacement);

// Appends one row to `table.Rows` for every non-empty line of `text`, in
// order. A NUL byte ends the text. A line without "|" is a row with that
// LocalPort and no fields; otherwise LocalPort is the text before the first
// "|" and the rest is split at up to MaxFieldBoundaries further "|", with an
// empty last piece dropped.
void ParseMappingLines(MappingTable& table, std::string_view text);

}  // namespace kestro
