// A session served to its end by the calling thread: the relay every other
// way of serving builds on.

#include "net/conn/relay_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "net/conn/relay_here.h"
#include "net/conn/tests/relay_cases.h"

namespace kestro {
namespace {

RelayResult ServeHereToTheEnd(TIdStack& stack, int local, int remote, std::string_view localEarly,
                              std::string_view remoteEarly) {
  for (int fd : {local, remote}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  RelaySession session(stack, local, remote, localEarly, remoteEarly);
  EXPECT_TRUE(ServeHere(session, ServeUntil::kEnd));
  return session.Result();
}

class RelaySessionCases : public ::testing::TestWithParam<testing::RelayCase> {};

TEST_P(RelaySessionCases, ServedHere) {
  testing::RunRelayCase(GetParam(), ServeHereToTheEnd);
}

INSTANTIATE_TEST_SUITE_P(Relay, RelaySessionCases, ::testing::ValuesIn(testing::RelayCases()),
                         testing::RelayCaseName());

}  // namespace
}  // namespace kestro
