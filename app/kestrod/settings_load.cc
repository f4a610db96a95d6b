#include "app/kestrod/settings_load.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>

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
  std::string failure;
};

}  // namespace

bool LoadSettingsForDaemon(const std::string& path, MappingTable& table) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    std::cerr << "kestrod: cannot read " << path << ": " << std::strerror(errno) << std::endl;
    return false;
  }
  LoadMessages messages;
  MappingTable loaded;
  LoadSettingsFile(loaded, path, messages);
  if (!messages.failure.empty()) {
    std::cerr << "kestrod: " << path << ": " << messages.failure << std::endl;
    return false;
  }
  table = std::move(loaded);
  return true;
}

void PrintRowError(const std::string& message) {
  std::cerr << "Error: " << MessageLine(message) << std::endl;
}

}  // namespace kestro
