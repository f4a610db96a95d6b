// The fault plan itself: a planned call fails once, at its index, with its
// error, through the wrapper's own error path, and the calls around it run.

#include "platform/fault_plan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>

#include "net/stack/error_numbers.h"
#include "net/stack/sockets_ops.h"
#include "platform/exception.h"
#include "platform/thread.h"

namespace kestro::faults {
namespace {

// Plans the call after next of `call`, counted from now.
void PlanSecondFromNow(Call call) {
  Plan(call, Counts()[static_cast<int>(call)] + 2);
}

struct DescriptorCase {
  Call call;
  std::function<int()> make;  // a new descriptor, or -1
};

TEST(FaultPlanTest, TheSecondCallFailsAloneWithItsError) {
  const DescriptorCase cases[] = {
      {Call::Socket, [] { return sockops::Socket(AF_INET, SOCK_STREAM, 0); }},
      {Call::EpollCreate, [] { return sockops::EpollCreate(); }},
      {Call::EventCounter, [] { return sockops::MakeEventCounter(); }},
      {Call::Pipe,
       [] {
         int fds[2] = {-1, -1};
         int capacity = 65536;
         if (sockops::MakePipe(fds, capacity) == -1) return -1;
         sockops::CloseQuietly(fds[1]);
         return fds[0];
       }},
  };
  for (const DescriptorCase& c : cases) {
    SCOPED_TRACE(NameOf(c.call));
    PlanSecondFromNow(c.call);
    const int first = c.make();
    const int second = c.make();
    const int error = sockops::LastError();
    const int third = c.make();
    EXPECT_GE(first, 0);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(error, ErrorNumberFromErrno(ErrorOf(c.call)));
    EXPECT_GE(third, 0);
    for (const int fd : {first, third}) {
      if (fd >= 0) sockops::CloseQuietly(fd);
    }
  }
  EXPECT_TRUE(Fired());
}

TEST(FaultPlanTest, AFailingCloseStillReleasesTheDescriptor) {
  const int fd = sockops::Socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  Plan(Call::Close, Counts()[static_cast<int>(Call::Close)] + 1);
  EXPECT_EQ(sockops::Close(fd), -1);
  EXPECT_EQ(sockops::LastError(), ErrorNumberFromErrno(ErrorOf(Call::Close)));
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is gone, as on Linux";
}

// A sweep names the error to plan: the second one of a receive takes the
// path of a socket that was reported readable and has nothing to read.
TEST(FaultPlanTest, AnErrorPlannedByNameIsTheOneReported) {
  int error = 0;
  ASSERT_TRUE(ErrorNamed(Call::Receive, "EAGAIN", error));
  EXPECT_EQ(error, EAGAIN);
  EXPECT_FALSE(ErrorNamed(Call::Receive, "EMFILE", error)) << "not an error of a receive";
  EXPECT_EQ(ErrorName(EAI_NONAME), "EAI_NONAME");

  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
  Plan(Call::Receive, Counts()[static_cast<int>(Call::Receive)] + 1, EAGAIN);
  char byte = 0;
  EXPECT_EQ(sockops::Receive(pair[0], &byte, 1, 0), -1);
  EXPECT_EQ(sockops::LastError(), ErrorNumberFromErrno(EAGAIN));
  EXPECT_EQ(sockops::Receive(pair[0], &byte, 1, 0), 1) << "the byte is still there";
  for (const int fd : pair) sockops::CloseQuietly(fd);
}

class IdleThread : public TThread {
 public:
  IdleThread() : TThread(true) {}
  ~IdleThread() override { FinishBeforeDestruction(); }

 protected:
  void ThreadBody() override {}
};

TEST(FaultPlanTest, AFailingThreadCreationRaisesTheSystemsMessage) {
  Plan(Call::ThreadCreate, Counts()[static_cast<int>(Call::ThreadCreate)] + 1);
  try {
    IdleThread thread;
    FAIL() << "the thread was created";
  } catch (const Exception& failure) {
    EXPECT_EQ(failure.Message(), std::strerror(EAGAIN));
  }
  IdleThread next;  // the plan fails one creation only
}

}  // namespace
}  // namespace kestro::faults
