// kestrod: the mapping engine without a user interface.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/kestrod/daemon.h"
#include "app/kestrod/options/options.h"
#include "app/kestrod/output/standard_streams.h"
#include "app/kestrod/settings/settings_check.h"

int main(int argc, char** argv) {
  // Runs outside the try block and gives status 1 without a message of its own when it fails.
  if (!kestro::OpenMissingStandardStreams()) return 1;
  try {
    const auto options =
        kestro::ParseDaemonOptions(std::vector<std::string>(argv + 1, argv + argc), std::cerr);
    // Status 2 marks a command line that gave no options, apart from the 1 used for an exception
    // below.
    if (!options) return 2;
    switch (options->action) {
      case kestro::DaemonAction::Help:
        std::cout << kestro::DaemonHelp() << std::flush;
        // The flush comes before this test, so output that could not be written, as on a full
        // disk, turns into status 1.
        return std::cout ? 0 : 1;
      case kestro::DaemonAction::Version:
        std::cout << "kestrod " << KESTRO_VERSION << std::endl;
        return std::cout ? 0 : 1;
      case kestro::DaemonAction::Check: {
        // Both are checked, so one run names every fault.
        const int settings = kestro::CheckSettings(options->configFile);
        const int access = kestro::CheckAccess(options->accessFile, options->rules);
        // A non-zero settings result wins; the access result counts only when the settings gave 0.
        return settings != 0 ? settings : access;
      }
      case kestro::DaemonAction::Run:
        break;
    }
    return kestro::RunDaemon(*options);
  } catch (const std::exception& e) {
    std::cerr << "kestrod: " << e.what() << std::endl;
    return 1;
  }
}
