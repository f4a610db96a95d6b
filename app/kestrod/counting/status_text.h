#pragma once
// The one line kestrod shows the service manager as its status, e.g.
//   3 mappings active, 0 failed; 12 connections open, 10482 served, 3 refused
// with a singular noun for one ("1 mapping active").
// "served" counts every client accepted since the start, "refused" every
// client the access rules refused since the start, "open" the connections
// open now.

#include <string>

#include "app/kestrod/counting/counters.h"

namespace kestro {

std::string StatusText(const ProgramCounters& counters);

// "1 mapping", "0 mappings", "3 mappings": a count with its noun, singular
// for one.
std::string Counted(long long count, const std::string& noun);

}  // namespace kestro
