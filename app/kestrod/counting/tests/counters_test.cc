#include "app/kestrod/counting/counters.h"

#include <gtest/gtest.h>

#include <vector>

#include "net/stack/error_numbers.h"

namespace kestro {
namespace {

TEST(ConnectFailureOfTest, SortsErrorNumbers) {
  struct Case {
    int errorNumber;
    ConnectFailure expected;
  };
  const std::vector<Case> cases = {
      {kErrConnRefused, ConnectFailure::kRefused},
      {kErrNetUnreach, ConnectFailure::kUnreachable},
      {kErrHostUnreach, ConnectFailure::kUnreachable},
      {kErrTimedOut, ConnectFailure::kTimedOut},
      {kErrConnAborted, ConnectFailure::kOther},
      {kErrHostNotFound, ConnectFailure::kOther},
      {0, ConnectFailure::kOther},  // a failure without an error number
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectFailureOf(c.errorNumber), c.expected) << "error " << c.errorNumber;
  }
}

}  // namespace
}  // namespace kestro
