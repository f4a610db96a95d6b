#pragma once
// The one line kestrod shows the service manager as its status, e.g.
//   3 mappings active, 0 failed; 12 connections open, 10482 served, 3 refused
// "served" counts every client accepted since the start, "refused" every
// client the access rules refused since the start, "open" the connections
// open now.

#include <string>

#include "app/kestrod/counters.h"

namespace kestro {

std::string StatusText(const ProgramCounters& counters);

}  // namespace kestro
