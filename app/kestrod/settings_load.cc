/*
 * Loads a settings file and turns a failure into one returned line: stat finds a path that cannot
 * be reached, and LoadMessages keeps the text that LoadSettingsFile would show.
 */
#include "app/kestrod/settings_load.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "app/kestrod/message_line.h"
#include "config/message_sink.h"
#include "config/settings_file.h"

namespace kestro {

namespace {

// Catches the load failure message, which LoadSettings shows instead of
// raising.
class LoadMessages : public MessageSink {
 public:
  void ShowMessage(const std::string& text, const std::string& /*caption*/) override {
    failure = text;
  }
  // Empty means loaded; of several messages the last one stays.
  std::string failure;
};

}  // namespace

std::string LoadSettingsForDaemon(const std::string& path, MappingTable& table) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return "kestrod: cannot read " + path + ": " + std::strerror(errno);
  }
  LoadMessages messages;
  // Filled aside and moved over only on success, so a failed load leaves the caller's table as it
  // was.
  MappingTable loaded;
  LoadSettingsFile(loaded, path, messages);
  if (!messages.failure.empty()) return "kestrod: " + path + ": " + messages.failure;
  table = std::move(loaded);
  return {};
}

std::string RowErrorLine(const std::string& message) {
  return "Error: " + MessageLine(message);
}

}  // namespace kestro
