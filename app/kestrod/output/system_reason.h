#pragma once
// The network layer reports a failure by its portable number (10022 for an
// invalid argument, ...), which its own messages keep. kestrod's own lines
// say the system's reason instead ("Invalid argument"), which an operator
// can look up and act on.

#include <string>

namespace kestro {

// The system's text for a number the network layer reported; "error N"
// for a number that stands for no system error.
std::string SystemReason(int reportedNumber);

}  // namespace kestro
