#pragma once
// The directory of the running executable, with a trailing "/". It comes from
// the operating system (/proc/self/exe), never from argv[0] or the working
// directory, so the settings file beside the program is found wherever the
// program is started from.

#include <string>

namespace kestro {

// Raises Exception when the operating system cannot tell the path.
std::string AppDirectory();

}  // namespace kestro
