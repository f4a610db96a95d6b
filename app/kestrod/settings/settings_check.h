#pragma once
// kestrod --check: whether a settings file would start cleanly, found
// without making a single socket, so that a service manager can test an
// edited file before it reloads the running program.

#include <string>

#include "app/kestrod/access/access_rules.h"

namespace kestro {

// Loads the file and runs every row check that needs no socket (integer
// conversion, port range, missing fields) and, when the range is on, the
// range tests of the settings window. Each failure goes to stderr as the
// running program would print it ("Error: ..."); then one line
// "check: N mappings, M failed" to stdout. Returns the exit code: 0 when
// nothing failed, 1 when a row or the range failed or the file cannot be
// loaded.
int CheckSettings(const std::string& configFile);

// The same for the access rules: those of the command line were checked
// as it was read; the access file, when there is one, is read as a reload
// would. A fault goes to stderr as at a reload; then, where there are any
// rules to check, one line "check: N access rules" to stdout. Returns 0, or 1 when the file cannot
// be read or has a wrong line.
int CheckAccess(const std::string& accessFile, const AccessRules& rules);

}  // namespace kestro
