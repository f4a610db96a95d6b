// A loop thread serving sessions handed to it, and letting go of one whose
// sockets the system will not watch.

#include "net/conn/relay_loop_thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "net/conn/relay_here.h"
#include "net/conn/tests/relay_cases.h"
#include "net/stack/stack_bsd.h"

namespace kestro {
namespace {

// Never destroyed, as the program's own loops: the loop thread uses it
// until it has been idle for a while.
RelayLoopThread& Loop() {
  static auto* const loop = new RelayLoopThread;
  return *loop;
}

void MakeNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

RelayResult ServeInTheLoop(TIdStack& stack, int local, int remote, std::string_view localEarly,
                           std::string_view remoteEarly) {
  MakeNonBlocking(local);
  MakeNonBlocking(remote);
  RelaySession session(stack, local, remote, localEarly, remoteEarly);
  EXPECT_EQ(Loop().Serve(session), RelayLoopThread::Outcome::kOver);
  return session.Result();
}

class RelayLoopThreadCases : public ::testing::TestWithParam<testing::RelayCase> {};

TEST_P(RelayLoopThreadCases, ServedByTheLoop) {
  testing::RunRelayCase(GetParam(), ServeInTheLoop);
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayLoopThreadCases, ::testing::ValuesIn(testing::RelayCases()),
                         testing::RelayCaseName());

// The local socket is watched and ready at once (bytes and their end wait
// in it) when the remote one is refused: a regular file cannot be watched.
// The loop alone lets go of the session, and the handing thread serves it
// on, only after the loop is done with it; a loop that served the session
// to its end first and then let go of it again would touch a frame that is
// gone (AddressSanitizer reports it).
TEST(RelayLoopThread, ASessionWhoseSocketCannotBeWatchedIsHandedBackUnserved) {
  TIdStackBsd stack;
  for (int round = 0; round < 50; ++round) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::send(pair[0], "bytes", 5, MSG_NOSIGNAL), 5);
    ::shutdown(pair[0], SHUT_WR);
    MakeNonBlocking(pair[1]);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
      auto session = std::make_unique<RelaySession>(stack, pair[1], ::fileno(file), "", "");
      ASSERT_EQ(Loop().Serve(*session), RelayLoopThread::Outcome::kServeHere);
      EXPECT_EQ(session->Result().fromLocal, 0) << "served although handed back";
    }  // gone before the loop could look at it again
    std::fclose(file);
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

}  // namespace
}  // namespace kestro
