#include "app/kestrod/output/system_reason.h"

#include <cstring>

#include "net/stack/error_numbers.h"

namespace kestro {

namespace {

// errno values stay well below this on every system kestrod runs on.
constexpr int kHighestErrno = 4096;

}  // namespace

std::string SystemReason(int reportedNumber) {
  for (int value = 1; value < kHighestErrno; ++value) {
    if (ErrorNumberFromErrno(value) == reportedNumber) return std::strerror(value);
  }
  return "error " + std::to_string(reportedNumber);
}

}  // namespace kestro
