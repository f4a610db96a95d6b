// A loop thread serving sessions handed to it, and letting go of one whose
// sockets the system will not watch.

#include "net/conn/relay_loop_thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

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

// Two loops that pass bulk connections to each other.
RelayLoopThread& Other(const RelayLoopThread& asking);
RelayLoopThread* Spread(const RelayLoopThread& asking) {
  RelayLoopThread& other = Other(asking);
  return other.BulkJobs() == 0 ? &other : nullptr;
}
RelayLoopThread& First() {
  static auto* const loop = new RelayLoopThread(&Spread);
  return *loop;
}
RelayLoopThread& Second() {
  static auto* const loop = new RelayLoopThread(&Spread);
  return *loop;
}
RelayLoopThread& Other(const RelayLoopThread& asking) {
  return &asking == &First() ? Second() : First();
}

// One bulk transfer through a relay job: a thread writes into one pair and
// another reads from the other until the writer ends.
struct BulkTransfer {
  int in[2];
  int out[2];
  std::atomic<bool> stop{false};
  std::atomic<long long> received{0};
  std::thread writer;
  std::thread reader;

  BulkTransfer() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out), 0);
    MakeNonBlocking(in[1]);
    MakeNonBlocking(out[0]);
    writer = std::thread([this] {
      const std::vector<char> chunk(64 * 1024, 'x');
      while (!stop) {
        if (::send(in[0], chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::shutdown(in[0], SHUT_WR);
    });
    reader = std::thread([this] {
      std::vector<char> buffer(64 * 1024);
      for (;;) {
        const ssize_t got = ::recv(out[1], buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        received += got;
      }
    });
  }
  ~BulkTransfer() {
    stop = true;
    writer.join();
    reader.join();
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
  }
};

// A loop's second bulk connection goes to a loop that has none, and both
// transfers go on to their ends, byte-exact in count.
TEST(RelayLoopThread, ASecondBulkConnectionMovesToALoopWithout) {
  TIdStackBsd stack;
  BulkTransfer first;
  BulkTransfer second;
  auto job1 = std::make_unique<TestJob>(stack, first.in[1], first.out[0], "", "");
  auto job2 = std::make_unique<TestJob>(stack, second.in[1], second.out[0], "", "");
  std::future<TestJob::Back> back1 = job1->Returned();
  std::future<TestJob::Back> back2 = job2->Returned();
  ASSERT_EQ(First().Serve(std::move(job1)), nullptr);
  ASSERT_EQ(First().Serve(std::move(job2)), nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((First().BulkJobs() != 1 || Second().BulkJobs() != 1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(First().BulkJobs(), 1u);
  EXPECT_EQ(Second().BulkJobs(), 1u) << "the second bulk connection stayed";
  first.stop = true;
  second.stop = true;
  TestJob::Back one = back1.get();
  TestJob::Back two = back2.get();
  EXPECT_EQ(one.how, RelayJob::LetGo::kOver);
  EXPECT_EQ(two.how, RelayJob::LetGo::kOver);
  // The relay wrote everything it read, and the reader has it all once the
  // relay's end reached it.
  ::shutdown(first.out[0], SHUT_WR);
  ::shutdown(second.out[0], SHUT_WR);
  first.reader.join();
  second.reader.join();
  EXPECT_EQ(first.received.load(), one.job->Session().Result().toRemote);
  EXPECT_EQ(second.received.load(), two.job->Session().Result().toRemote);
  EXPECT_EQ(one.job->Session().Result().fromLocal, one.job->Session().Result().toRemote);
  first.reader = std::thread([] {});
  second.reader = std::thread([] {});
}

}  // namespace
}  // namespace kestro
