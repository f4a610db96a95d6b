#include "app/kestrod/output/system_reason.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "net/stack/error_numbers.h"

namespace kestro {
namespace {

// kestrod's own lines carry the system's text, never the network layer's
// portable number.
TEST(SystemReason, SaysTheSystemsTextForAReportedNumber) {
  EXPECT_EQ(SystemReason(kErrInvalid), std::strerror(EINVAL));
  EXPECT_EQ(SystemReason(kErrBadFile), std::strerror(EBADF));
  EXPECT_EQ(SystemReason(ErrorNumberFromErrno(ENOMEM)), std::strerror(ENOMEM));
  EXPECT_EQ(SystemReason(kErrHostNotFound), "error 11001") << "no system error behind it";
}

}  // namespace
}  // namespace kestro
