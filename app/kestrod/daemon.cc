#include "app/kestrod/daemon.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <iostream>
#include <string>

#include "config/settings_file.h"
#include "engine/descriptor_limit.h"
#include "engine/mapping_controller.h"
#include "platform/component.h"

namespace kestro {

namespace {

// Row failures as one line each on stderr; a socket error's two-line message
// is joined into one line.
class StderrMessages : public MessageSink {
 public:
  void ShowMessage(const std::string& text, const std::string& /*caption*/) override {
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        line += ' ';
        ++i;
      } else {
        line += text[i];
      }
    }
    std::cerr << "Error: " << line << std::endl;
  }
};

// Catches the load failure message, which LoadSettings shows instead of
// raising.
class LoadMessages : public MessageSink {
 public:
  void ShowMessage(const std::string& text, const std::string& /*caption*/) override {
    failure = text;
  }
  std::string failure;
};

// Loads `path` into `table`; false (with a line on stderr naming the file)
// when the file is missing or cannot be loaded.
bool Load(const std::string& path, MappingTable& table) {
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

void Start(const MappingTable& table, Component& owner) {
  StderrMessages messages;
  const RestartResult result = RestartMappings(table, owner, messages);
  std::cout << "ready: " << result.active << " mappings active, " << result.failed << " failed"
            << std::endl;
}

}  // namespace

int RunDaemon(const std::string& configFile) {
  // Signals are taken one at a time by sigwait on this thread, never in a
  // handler. They are blocked before any other thread exists, so every
  // thread inherits the mask and none of them is interrupted by one.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // sends never raise it; this covers anything else
  RaiseDescriptorLimit();

  MappingTable table;
  if (!Load(configFile, table)) return 1;
  Component mappers(nullptr);
  Start(table, mappers);

  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGHUP) {
      // A file that cannot be loaded now leaves the running mappings as
      // they are, instead of tearing them down for an empty table.
      if (Load(configFile, table)) Start(table, mappers);
      continue;
    }
    TearDownMappings(mappers);
    return 0;
  }
}

}  // namespace kestro
