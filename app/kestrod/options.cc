/*
 * Accepts an empty command line or a single --config FILE; anything else prints the usage and
 * gives nullopt.
 */
#include "app/kestrod/options.h"

#include <iostream>

#include "config/settings_file.h"
#include "platform/app_directory.h"

namespace kestro {

std::optional<DaemonOptions> ParseDaemonOptions(const std::vector<std::string>& arguments) {
  DaemonOptions options;
  bool haveConfig = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A second --config, or one without a file after it, falls through to the usage message.
    if (argument == "--config" && i + 1 < arguments.size() && !haveConfig) {
      options.configFile = arguments[++i];
      haveConfig = true;
    } else {
      std::cerr << "usage: kestrod [--config FILE]\n";
      return std::nullopt;
    }
  }
  if (!haveConfig) options.configFile = AppDirectory() + std::string(SettingsFileName);
  return options;
}

}  // namespace kestro
