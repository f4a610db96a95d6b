// Feeds arbitrary bytes to the settings reader, and through a save and a
// load of the settings file. Any crash, sanitizer report or failed check
// aborts.
//
// Checks:
//  - parsed texts never hold a line break or a NUL;
//  - on small inputs, the parse equals one computed the slow way, with a
//    separate line splitter and repeated ReplaceRepeatedly calls;
//  - loading the input as a settings file takes its first row as the range
//    rule and keeps the others, or fails when it holds no row or a NUL;
//  - saving a table with a short row raises EListError(2) and leaves the
//    file as it was;
//  - a table whose texts hold no "|", CR, LF or NUL and whose rows have
//    exactly three fields reads back as the reader's rules say: equal, except
//    that an empty last field is dropped and an empty range host keeps the
//    value already in memory.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/file_io.h"
#include "config/settings_file.h"
#include "platform/exception.h"

namespace kestro {
namespace {

// Inputs up to this size are also parsed the slow way; the slow way is
// quadratic, and larger inputs would only slow the search down.
constexpr std::size_t ReferenceLimit = 1024;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "settings_fuzzer: check failed: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

class RecordingSink : public MessageSink {
 public:
  void ShowMessage(const std::string& text, const std::string& /*caption*/) override {
    Shown.push_back(text);
  }
  std::vector<std::string> Shown;
};

// One scratch directory per process, made on first use and removed at exit.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string name = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                       "/kestro-settings-fuzz-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) Fail("cannot make a scratch directory");
    path_ = name + "/";
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    std::error_code ignored;  // leftovers in the temporary directory harm nobody
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

const std::string& Directory() {
  static const ScratchDirectory directory;
  return directory.Path();
}

bool HoldsNoBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// ----- the slow parse -------------------------------------------------------

std::vector<std::string> ReferenceLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  bool open = false;  // a line has begun that no break has ended yet
  for (std::size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      open = false;
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
      open = true;
    }
  }
  if (open) lines.push_back(line);
  return lines;
}

std::vector<MappingEntry> ReferenceRows(std::string_view text) {
  std::vector<MappingEntry> rows;
  for (const std::string& line : ReferenceLines(text)) {
    if (line.empty()) continue;
    const std::size_t first = line.find('|');
    if (first == std::string::npos) {
      rows.push_back({line, {}});
      continue;
    }
    std::string rest = line.substr(first + 1);
    for (int call = 1; call <= ReplaceCalls && rest.find('|') != std::string::npos; ++call) {
      rest = ReplaceRepeatedly(rest, "|", "\r\n");
    }
    rows.push_back({line.substr(0, first), {}});
    for (std::string& field : ReferenceLines(rest)) rows.back().Fields.push_back(field);
  }
  return rows;
}

// ----- saving and loading ---------------------------------------------------

std::string FileBytes() {
  std::string bytes;
  if (ReadWholeFile(Directory() + std::string(SettingsFileName), bytes)) return "<no file>";
  return bytes;
}

// What a load must give back after saving `saved` over a table holding
// `before`, for a table whose texts are clean and whose rows have three
// fields.
MappingTable ExpectedAfterLoad(const MappingTable& saved, const RangeRule& before) {
  MappingTable expected = saved;
  if (saved.Range.RangeHost.empty()) expected.Range.RangeHost = before.RangeHost;
  for (MappingEntry& row : expected.Rows) {
    if (row.Fields.back().empty()) row.Fields.pop_back();
  }
  return expected;
}

void CheckRoundTrip(const MappingTable& saved) {
  RecordingSink sink;
  SaveSettings(saved, Directory(), sink);
  Check(sink.Shown.empty(), "a clean table could not be saved");

  MappingTable loaded;
  loaded.Rows = {{"stale", {"row", "1", "x"}}};
  loaded.Range = {true, "stale-first", "stale-last", "stale-host"};
  const RangeRule before = loaded.Range;
  LoadSettings(loaded, Directory(), sink);
  Check(sink.Shown.empty(), "a saved file could not be loaded");
  Check(loaded == ExpectedAfterLoad(saved, before), "a clean table did not read back");
}

// Loads the raw input as a settings file: its first row is the range rule,
// the rest are the rows; without any row the load fails and only the rows go.
void CheckLoadOfRawFile(std::string_view input, const MappingTable& parsed) {
  {
    std::ofstream file(Directory() + std::string(SettingsFileName),
                       std::ios::binary | std::ios::trunc);
    file.write(input.data(), static_cast<std::streamsize>(input.size()));
    if (!file.flush()) Fail("cannot write the settings file");
  }
  MappingTable loaded;
  loaded.Rows = {{"stale", {"row", "1", "x"}}};
  loaded.Range = {true, "stale-first", "stale-last", "stale-host"};
  MappingTable expected;
  expected.Range = loaded.Range;
  const bool nul = input.find('\0') != std::string_view::npos;
  if (!parsed.Rows.empty() && !nul) {
    const MappingEntry& first = parsed.Rows.front();
    const std::vector<std::string>& f = first.Fields;
    expected.Rows.assign(parsed.Rows.begin() + 1, parsed.Rows.end());
    expected.Range.FirstPort = first.LocalPort;
    expected.Range.Enabled = !f.empty() && f[0] == "Yes";
    if (f.size() > 1) expected.Range.LastPort = f[1];
    if (f.size() > 2) expected.Range.RangeHost = f[2];
  }

  RecordingSink sink;
  LoadSettings(loaded, Directory(), sink);
  Check(sink.Shown.size() == (parsed.Rows.empty() || nul ? 1u : 0u), "wrong load message");
  Check(loaded == expected, "a raw file loaded wrongly");
}

bool HasShortRow(const MappingTable& table) {
  for (const MappingEntry& row : table.Rows) {
    if (row.Fields.size() < 3) return true;
  }
  return false;
}

void CheckShortRowSaveWritesNothing(const MappingTable& table) {
  const std::string before = FileBytes();
  RecordingSink sink;
  try {
    SaveSettings(table, Directory(), sink);
    Fail("a table with a short row was saved");
  } catch (const EListError& error) {
    Check(error.Message() == "List index out of bounds (2)", "wrong short-row message");
  }
  Check(sink.Shown.empty(), "a short row showed a message");
  Check(FileBytes() == before, "a short row changed the file");
}

// A table with clean texts and three fields per row, built from what the
// input parsed to; the first input byte picks the range switch.
MappingTable CleanTable(const MappingTable& parsed, std::string_view input) {
  const auto clean = [](std::string text) {
    std::erase(text, '|');  // only past 100,000 separators could one survive
    return text;
  };
  const auto field = [&](const MappingEntry& row, std::size_t i) {
    return i < row.Fields.size() ? clean(row.Fields[i]) : std::string();
  };
  MappingTable table;
  for (const MappingEntry& row : parsed.Rows) {
    table.Rows.push_back({clean(row.LocalPort), {field(row, 0), field(row, 1), field(row, 2)}});
  }
  if (!table.Rows.empty()) {
    const MappingEntry& first = table.Rows.front();
    table.Range = {!input.empty() && (input[0] & 1) != 0, first.LocalPort, first.Fields[1],
                   first.Fields[2]};
  }
  return table;
}

}  // namespace
}  // namespace kestro

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  MappingTable parsed;
  ParseMappingLines(parsed, input);
  for (const MappingEntry& row : parsed.Rows) {
    Check(HoldsNoBreakOrNul(row.LocalPort), "a parsed local port holds a break or NUL");
    for (const std::string& f : row.Fields) {
      Check(HoldsNoBreakOrNul(f), "a parsed field holds a break or NUL");
    }
  }
  if (size <= ReferenceLimit) {
    Check(parsed.Rows == ReferenceRows(input), "the parse differs from the slow parse");
  }

  CheckLoadOfRawFile(input, parsed);
  if (HasShortRow(parsed)) CheckShortRowSaveWritesNothing(parsed);
  CheckRoundTrip(CleanTable(parsed, input));
  return 0;
}
