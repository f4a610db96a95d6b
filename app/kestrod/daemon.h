#pragma once
// The headless program: runs the mapping engine from a settings file, with
// no user interface. Row failures go to stderr as "Error: <message>"; each
// start and reload ends with one line on stdout, "ready: N mappings active,
// M failed", which scripts wait for. SIGHUP reloads the file and applies
// what changed: mappings whose row did not change keep running with their
// connections. SIGINT and SIGTERM tear everything down and end the program.
// Under a service manager (NOTIFY_SOCKET set) it reports ready, reloading
// and stopping as well. Every line it writes while it runs goes through a
// queue (log_queue.h): an output nobody reads holds up nothing.

#include "app/kestrod/options/options.h"

namespace kestro {

// Runs until SIGINT or SIGTERM. With `verbose`, every connection is logged
// on stderr (see connection_log.h), and each reload says on stderr what it
// kept, started and stopped. Returns the exit code: 0 after an orderly end,
// 1 when the settings file is missing or cannot be loaded at start-up.
int RunDaemon(const DaemonOptions& options);

}  // namespace kestro
