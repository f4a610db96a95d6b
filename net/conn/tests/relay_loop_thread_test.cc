// A loop thread serving sessions handed to it, and letting go of one whose
// sockets the system will not watch.

#include "net/conn/relay_loop_thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>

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

// A job that tells the test how the loop let go of it, and gives itself to
// the test along with that.
class TestJob : public RelayJob {
 public:
  struct Back {
    std::unique_ptr<RelayJob> job;
    LetGo how = LetGo::kOver;
  };

  TestJob(TIdStack& stack, int local, int remote, std::string_view localEarly,
          std::string_view remoteEarly)
      : session_(stack, local, remote, localEarly, remoteEarly) {}
  RelaySession& Session() override { return session_; }
  std::future<Back> Returned() { return back_.get_future(); }

 protected:
  void Released(std::unique_ptr<RelayJob> self, LetGo how) override {
    // The promise goes with the job: set it last, from a copy.
    std::promise<Back> back = std::move(back_);
    back.set_value(Back{std::move(self), how});
  }

 private:
  RelaySession session_;
  std::promise<Back> back_;
};

RelayResult ServeInTheLoop(TIdStack& stack, int local, int remote, std::string_view localEarly,
                           std::string_view remoteEarly) {
  MakeNonBlocking(local);
  MakeNonBlocking(remote);
  auto job = std::make_unique<TestJob>(stack, local, remote, localEarly, remoteEarly);
  std::future<TestJob::Back> returned = job->Returned();
  EXPECT_EQ(Loop().Serve(std::move(job)), nullptr) << "the loop did not take the job";
  TestJob::Back back = returned.get();
  EXPECT_EQ(back.how, RelayJob::LetGo::kOver);
  return back.job->Session().Result();
}

class RelayLoopThreadCases : public ::testing::TestWithParam<testing::RelayCase> {};

TEST_P(RelayLoopThreadCases, ServedByTheLoop) {
  testing::RunRelayCase(GetParam(), ServeInTheLoop);
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayLoopThreadCases, ::testing::ValuesIn(testing::RelayCases()),
                         testing::RelayCaseName());

// The local socket is watched and ready at once (bytes and their end wait
// in it) when the remote one is refused: a regular file cannot be watched.
// The loop alone lets go of the job, unserved, and only after it is done
// with it; a loop that served the job to its end first and then let go of
// it again would touch a job that is gone (AddressSanitizer reports it).
TEST(RelayLoopThread, AJobWhoseSocketCannotBeWatchedIsGivenBackUnserved) {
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
      auto job = std::make_unique<TestJob>(stack, pair[1], ::fileno(file), "", "");
      std::future<TestJob::Back> returned = job->Returned();
      ASSERT_EQ(Loop().Serve(std::move(job)), nullptr);
      TestJob::Back back = returned.get();
      EXPECT_EQ(back.how, RelayJob::LetGo::kServeElsewhere);
      EXPECT_EQ(back.job->Session().Result().fromLocal, 0) << "served although given back";
    }  // gone before the loop could look at it again
    std::fclose(file);
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

}  // namespace
}  // namespace kestro
