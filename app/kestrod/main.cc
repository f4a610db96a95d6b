// kestrod: the mapping engine without a user interface.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/kestrod/daemon.h"
#include "app/kestrod/options.h"

int main(int argc, char** argv) {
  try {
    const auto options =
        kestro::ParseDaemonOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) return 2;
    return kestro::RunDaemon(options->configFile);
  } catch (const std::exception& e) {
    std::cerr << "kestrod: " << e.what() << std::endl;
    return 1;
  }
}
