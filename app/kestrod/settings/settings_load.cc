#include "app/kestrod/settings/settings_load.h"

#include "app/kestrod/output/message_line.h"
#include "config/message_sink.h"
#include "config/settings_file.h"
#include "config/settled_read.h"
#include "config/text_lines.h"

namespace kestro {

namespace {

// Catches the load failure message, which LoadSettings shows instead of
// raising.
class LoadMessages : public MessageSink {
 public:
  void ShowMessage(const std::string& text, const std::string& /*caption*/) override {
    failure = text;
  }
  std::string failure;
};

}  // namespace

std::string LoadSettingsForDaemon(const std::string& path, MappingTable& table) {
  std::string text;
  if (const std::string why = ReadSettledFile(path, {kMaxSettingsBytes}, text); !why.empty()) {
    return "kestrod: cannot read " + path + ": " + why;
  }
  if (const std::size_t line = LineOfFirstNul(text); line != 0) {
    return "kestrod: " + path + ":" + std::to_string(line) +
           ": a NUL byte, which a settings file never holds";
  }
  LoadMessages messages;
  MappingTable loaded;
  LoadSettingsText(loaded, text, messages);
  if (!messages.failure.empty()) return "kestrod: " + path + ": " + messages.failure;
  table = std::move(loaded);
  return {};
}

std::string RowErrorLine(const std::string& message) {
  return "Error: " + MessageLine(message);
}

}  // namespace kestro
