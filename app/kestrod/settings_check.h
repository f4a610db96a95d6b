#pragma once
// kestrod --check: whether a settings file would start cleanly, found
// without making a single socket, so that a service manager can test an
// edited file before it reloads the running program.

#include <string>

namespace kestro {

// Loads the file and runs every row check that needs no socket (integer
// conversion, port range, missing fields) and, when the range is on, the
// range tests of the settings window. Each failure goes to stderr as the
// running program would print it ("Error: ..."); then one line
// "check: N mappings, M failed" to stdout. Returns the exit code: 0 when
// nothing failed, 1 when a row or the range failed or the file cannot be
// loaded.
int CheckSettings(const std::string& configFile);

}  // namespace kestro
