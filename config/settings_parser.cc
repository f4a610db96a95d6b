#include "config/settings_parser.h"

#include <algorithm>

#include "config/text_lines.h"

namespace kestro {

std::string ReplaceRepeatedly(std::string text, std::string_view pattern,
                              std::string_view replacement) {
  if (pattern.empty()) return text;
  for (int pass = 1; pass <= ReplacePasses; ++pass) {
    const std::size_t at = text.find(pattern);
    if (at == std::string::npos) break;
    text.replace(at, pattern.size(), replacement);
    if (text.find(pattern) == std::string::npos) break;
  }
  return text;
}

namespace {

// The fields of a line's rest. Repeatedly replacing "|" by CR LF and then
// splitting at the line breaks would do the same, but it rescans the rest for
// every separator, which is quadratic in the length of a line. The rest holds
// no line break of its own (the line split took them all), so every break
// after the replacement stands exactly where a converted separator stood.
std::vector<std::string> SplitFields(std::string_view rest) {
  std::vector<std::string> fields;
  const auto separators =
      static_cast<std::size_t>(std::count(rest.begin(), rest.end(), FieldSeparator[0]));
  fields.reserve(std::min(separators, MaxFieldBoundaries) + 1);
  std::size_t start = 0;
  for (std::size_t boundaries = 0; boundaries < MaxFieldBoundaries; ++boundaries) {
    const std::size_t at = rest.find(FieldSeparator, start);
    if (at == std::string_view::npos) break;
    fields.emplace_back(rest.substr(start, at - start));
    start = at + FieldSeparator.size();
  }
  // The last piece; a line break at the very end adds no empty line, so an
  // empty last piece is no field (and an empty rest gives no fields at all).
  if (start < rest.size()) fields.emplace_back(rest.substr(start));
  return fields;
}

}  // namespace

void ParseMappingLines(MappingTable& table, std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::size_t rows = 0;
  LineReader counter(text);
  for (std::string_view line; counter.Next(line);) rows += line.empty() ? 0 : 1;
  table.Rows.reserve(table.Rows.size() + rows);

  LineReader reader(text);
  for (std::string_view line; reader.Next(line);) {
    if (line.empty()) continue;
    MappingEntry row;
    const std::size_t first = line.find(FieldSeparator);
    if (first == std::string_view::npos) {
      row.LocalPort = line;
    } else {
      row.LocalPort = line.substr(0, first);
      row.Fields = SplitFields(line.substr(first + FieldSeparator.size()));
    }
    table.Rows.push_back(std::move(row));
  }
}

}  // namespace kestro
