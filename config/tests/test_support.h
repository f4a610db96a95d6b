#pragma once
// Helpers shared by the configuration tests: a scratch directory, a message
// sink that records, and whole-file access.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "config/mapping_table.h"
#include "config/message_sink.h"

namespace kestro {

// Readable failure output for rows and range rules.
inline void PrintTo(const MappingEntry& row, std::ostream* out) {
  *out << '"' << row.LocalPort << "\" {";
  for (std::size_t i = 0; i < row.Fields.size(); ++i) {
    *out << (i ? ", " : "") << '"' << row.Fields[i] << '"';
  }
  *out << '}';
}

inline void PrintTo(const RangeRule& range, std::ostream* out) {
  *out << (range.Enabled ? "on " : "off ") << '"' << range.FirstPort << "\" to \"" << range.LastPort
       << "\" -> \"" << range.RangeHost << '"';
}

}  // namespace kestro

namespace kestro::testing {

struct Message {
  std::string Text;
  std::string Caption;
  bool operator==(const Message&) const = default;
};

class RecordingSink : public MessageSink {
 public:
  void ShowMessage(const std::string& text, const std::string& caption) override {
    Shown.push_back({text, caption});
  }
  std::vector<Message> Shown;
};

// A fresh directory, removed with everything in it at the end of the test.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string name = (std::filesystem::temp_directory_path() / "kestro-config-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name + "/";
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    std::error_code ignored;  // a leftover scratch directory must not fail the test run
    std::filesystem::remove_all(path_, ignored);
  }

  // Ends with "/", like the program's directory.
  const std::string& Path() const { return path_; }

  // The names in the directory, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadBytes(const std::string& path) {
  std::string bytes(std::filesystem::file_size(path), '\0');
  std::ifstream in(path, std::ios::binary);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    throw std::runtime_error("cannot read " + path);
  }
  return bytes;
}

// Names a parameterised case after its `name` member.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& c) const {
    return c.param.name;
  }
};

}  // namespace kestro::testing
