// The relay's zero-copy path (splice through a pipe lent from a pool): that
// it is really taken, that a system which refuses it falls back to copying
// without losing or repeating a byte, and that a pipe a failed write left
// bytes in never carries them into another connection.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/conn/relay_loops.h"
#include "net/conn/relay_pipe.h"
#include "net/conn/tests/relay_ends.h"
#include "net/stack/error_numbers.h"
#include "net/stack/socket_descriptor.h"
#include "net/stack/sockets_ops.h"
#include "net/stack/stack_bsd.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::ConnectedPair;
using testing::RandomBytes;
using testing::ReceiveExactly;
using testing::SendAll;

bool IsPipe(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
}

ino_t InodeOf(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

// The platform stack, with every splice counted. A test may make it refuse
// splices from sockets with an errno of its choice (from a given attempt
// on), as a kernel or a system call filter would, or cut one write from a
// pipe short and fail the next, as a peer that resets mid-write would.
class SpliceStack : public TIdStackBsd {
 public:
  std::atomic<long long> bytesIn{0};   // socket to pipe
  std::atomic<long long> bytesOut{0};  // pipe to socket
  std::atomic<int> attemptsIn{0};
  std::atomic<int> refusals{0};
  std::atomic<int> refusedErrno{0};  // 0: nothing refused
  std::atomic<int> refuseFrom{1};    // the first attempt refused
  std::atomic<bool> breakNextWrite{false};
  std::atomic<ino_t> brokenPipe{0};  // the pipe left holding bytes
  std::atomic<bool> failNextWrite{false};

  int SockSplice(int fdIn, int fdOut, int length) override {
    if (IsPipe(fdIn)) return SpliceOut(fdIn, fdOut, length);
    const int attempt = ++attemptsIn;
    if (refusedErrno != 0 && attempt >= refuseFrom) {
      ++refusals;
      sockops::SetLastError(ErrorNumberFromErrno(refusedErrno));
      return kSocketError;
    }
    const int n = TIdStackBsd::SockSplice(fdIn, fdOut, length);
    if (n > 0) bytesIn += n;
    return n;
  }

 private:
  int SpliceOut(int pipeRead, int socket, int length) {
    if (brokenPipe == 0 && length > 1 && breakNextWrite.exchange(false)) {
      // Half goes out; the next write from the same pipe fails.
      const int n = TIdStackBsd::SockSplice(pipeRead, socket, length / 2);
      if (n > 0) bytesOut += n;
      brokenPipe = InodeOf(pipeRead);
      failNextWrite = true;
      return n;
    }
    if (brokenPipe != 0 && InodeOf(pipeRead) == brokenPipe && failNextWrite.exchange(false)) {
      sockops::SetLastError(ErrorNumberFromErrno(ECONNRESET));
      return kSocketError;
    }
    const int n = TIdStackBsd::SockSplice(pipeRead, socket, length);
    if (n > 0) bytesOut += n;
    return n;
  }
};

// One relayed connection on its own thread: client -> local ~> remote ->
// server. When the relay ends, both of its sockets are shut down, as the
// thread that owns them closes them.
class RelayedConnection {
 public:
  explicit RelayedConnection(TIdStack& stack) {
    std::tie(client_, local_) = ConnectedPair();
    std::tie(remote_, server_) = ConnectedPair();
    relay_ = std::thread([this, &stack] {
      {
        const SocketDescriptor local(::dup(local_));
        const SocketDescriptor remote(::dup(remote_));
        RelayLoops::Relay(stack, local, remote, "", "");
      }
      ::shutdown(local_, SHUT_RDWR);
      ::shutdown(remote_, SHUT_RDWR);
    });
  }
  ~RelayedConnection() {
    relay_.join();
    for (int fd : {client_, local_, remote_, server_}) ::close(fd);
  }
  RelayedConnection(const RelayedConnection&) = delete;
  RelayedConnection& operator=(const RelayedConnection&) = delete;

  int Client() const { return client_; }
  int Server() const { return server_; }

 private:
  int client_ = -1;
  int local_ = -1;
  int remote_ = -1;
  int server_ = -1;
  std::thread relay_;
};

// What `fd` receives until its other side ends.
std::string ReceiveToTheEnd(int fd) {
  std::string bytes;
  char chunk[65536];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

class ZeroCopyRelay : public ::testing::Test {
 protected:
  // Sends `payload` through a relay to a server that echoes it, in pieces
  // of varying size; what came back.
  std::string EchoThroughTheRelay(const std::string& payload) {
    RelayedConnection connection(stack_);
    std::thread echo([&connection] {
      char chunk[65536];
      for (ssize_t n; (n = ::recv(connection.Server(), chunk, sizeof chunk, 0)) > 0;) {
        SendAll(connection.Server(), {chunk, static_cast<std::size_t>(n)});
      }
    });
    auto reader = std::async(std::launch::async,
                             [&] { return ReceiveExactly(connection.Client(), payload.size()); });
    std::mt19937 random(2);
    for (std::size_t at = 0; at < payload.size();) {
      const std::size_t size = std::min<std::size_t>(1 + random() % 70000, payload.size() - at);
      SendAll(connection.Client(), std::string_view(payload).substr(at, size));
      at += size;
    }
    std::string back = reader.get();
    ::shutdown(connection.Client(), SHUT_WR);
    echo.join();
    return back;
  }

  SpliceStack stack_;
};

// A bulk transfer goes through pipes, both ways: only reads too small to be
// worth a splice are copied. Every byte that went into a pipe came out.
TEST_F(ZeroCopyRelay, MovesBulkBytesInsideTheSystem) {
  const std::string payload = RandomBytes(3 << 20, 1);
  EXPECT_TRUE(EchoThroughTheRelay(payload) == payload);
  const long long both = 2 * static_cast<long long>(payload.size());
  EXPECT_GT(stack_.bytesIn.load(), both / 2) << "of " << both << " bytes";
  EXPECT_EQ(stack_.bytesIn.load(), stack_.bytesOut.load());
}

// The errors by which a system says it does not splice these descriptors
// at all. Refused on the first attempt or after some transfers have gone
// through a pipe, the relay goes on copying, and the stream stays exact.
struct Refusal {
  int errnoValue;
  const char* name;
  int from;  // the first splice attempt refused
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << refusal.name << " from attempt " << refusal.from;
}

class RefusedSplice : public ZeroCopyRelay, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedSplice, FallsBackToCopyingWithoutLosingAByte) {
  stack_.refusedErrno = GetParam().errnoValue;
  stack_.refuseFrom = GetParam().from;
  const std::string payload = RandomBytes(2 << 20, 3);
  const std::string back = EchoThroughTheRelay(payload);
  EXPECT_EQ(back.size(), payload.size());
  EXPECT_TRUE(back == payload) << "the stream changed at the fallback";
  // Each side of the connection is refused once and then never asks again.
  EXPECT_EQ(stack_.refusals.load(), 2);
  if (GetParam().from == 1) {
    EXPECT_EQ(stack_.bytesIn.load(), 0);
  }
  EXPECT_EQ(stack_.bytesIn.load(), stack_.bytesOut.load());
}

constexpr Refusal kRefusals[] = {
    {EINVAL, "EINVAL", 1},
    {EOPNOTSUPP, "EOPNOTSUPP", 1},
    {ENOSYS, "ENOSYS", 1},
    {EPERM, "EPERM", 1},
    {EACCES, "EACCES", 1},
    {EINVAL, "EINVAL", 4},
    {EOPNOTSUPP, "EOPNOTSUPP", 4},
    {ENOSYS, "ENOSYS", 4},
    {EPERM, "EPERM", 4},
    {EACCES, "EACCES", 4},
    // Failures that say nothing about splicing as such: the relay copies
    // on, and its receive reports the connection's real state.
    {ENOMEM, "ENOMEM", 1},
    {EIO, "EIO", 4},
};

INSTANTIATE_TEST_SUITE_P(Errors, RefusedSplice, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& refusal) {
                           return std::string(refusal.param.name) +
                                  (refusal.param.from == 1 ? "AtOnce" : "MidStream");
                         });

// A write from a pipe that fails half way leaves bytes in it. That pipe
// must be closed, not lent again: the next connection would send those bytes
// ahead of its own.
TEST_F(ZeroCopyRelay, APipeLeftHoldingBytesIsNeverLentAgain) {
  stack_.breakNextWrite = true;
  std::string first;
  {
    RelayedConnection connection(stack_);
    auto received = std::async(std::launch::async,
                               [&connection] { return ReceiveToTheEnd(connection.Server()); });
    // The client's send may fail once the relay has ended.
    const std::string bytes(100000, 'A');
    ::send(connection.Client(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_EQ(received.wait_for(60s), std::future_status::ready)
        << "the failed write ends the relay";
    first = received.get();
  }
  ASSERT_NE(stack_.brokenPipe.load(), 0u) << "no write was cut short";

  // The pool holds no pipe with that one's identity, and only empty ones.
  std::vector<std::unique_ptr<RelayPipe>> pooled;
  for (int i = RelayPipe::PooledCount(); i > 0; --i) pooled.push_back(RelayPipe::Take());
  for (const auto& pipe : pooled) {
    ASSERT_NE(pipe, nullptr);
    EXPECT_NE(InodeOf(pipe->ReadEnd()), stack_.brokenPipe.load());
    int queued = -1;
    EXPECT_EQ(::ioctl(pipe->ReadEnd(), FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 0);
  }
  for (auto& pipe : pooled) RelayPipe::GiveBack(std::move(pipe));

  RelayedConnection second(stack_);
  SendAll(second.Client(), "second connection");
  ::shutdown(second.Client(), SHUT_WR);
  EXPECT_EQ(ReceiveToTheEnd(second.Server()), "second connection");
  EXPECT_LT(first.size(), 100000u);
  EXPECT_EQ(first, std::string(first.size(), 'A'));
}

}  // namespace
}  // namespace kestro
