#pragma once
// kestrod's command line: `kestrod [--config FILE]`.

#include <optional>
#include <string>
#include <vector>

namespace kestro {

struct DaemonOptions {
  std::string configFile;  // the settings file to run
};

// nullopt (after printing the usage on stderr) for a command line that is
// not understood. Without --config the file is Kestro.cfg beside the
// executable, as for the tray program.
std::optional<DaemonOptions> ParseDaemonOptions(const std::vector<std::string>& arguments);

}  // namespace kestro
