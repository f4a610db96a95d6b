// The relay's zero-copy path (splice through a pipe lent from a pool): that
// it is really taken, that a system which refuses it falls back to copying
// without losing or repeating a byte, and that a pipe a failed write left
// bytes in never carries them into another connection.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/mapped_port.h"
#include "net/conn/relay_pipe.h"
#include "net/stack/error_numbers.h"
#include "net/stack/global_stack.h"
#include "net/stack/sockets_ops.h"
#include "net/stack/stack_bsd.h"
#include "tests/support/peers.h"
#include "tests/support/stack_kind.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::MakeEchoServer;
using testing::RandomBytes;
using testing::RawClient;
using testing::ScriptedServer;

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
  static inline std::atomic<long long> bytesIn{0};   // socket to pipe
  static inline std::atomic<long long> bytesOut{0};  // pipe to socket
  static inline std::atomic<int> attemptsIn{0};
  static inline std::atomic<int> refusals{0};
  static inline std::atomic<int> refusedErrno{0};  // 0: nothing refused
  static inline std::atomic<int> refuseFrom{1};    // the first attempt refused
  static inline std::atomic<bool> breakNextWrite{false};
  static inline std::atomic<ino_t> brokenPipe{0};  // the pipe left holding bytes
  static inline std::atomic<bool> failNextWrite{false};

  static void Reset() {
    bytesIn = 0;
    bytesOut = 0;
    attemptsIn = 0;
    refusals = 0;
    refusedErrno = 0;
    refuseFrom = 1;
    breakNextWrite = false;
    brokenPipe = 0;
    failNextWrite = false;
  }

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

class ZeroCopyRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::NoStackLeft());
    SpliceStack::Reset();
    stackKind_.emplace();
  }
  void TearDown() override {
    mapper_.reset();
    stackKind_.reset();
  }

  int StartMapper(int remotePort) {
    mapper_ = std::make_unique<TIdMappedPortTCP>(nullptr);
    mapper_->MappedHost = "127.0.0.1";
    mapper_->MappedPort = remotePort;
    mapper_->Bindings().AddBinding().SetIP("127.0.0.1");  // port 0: the system picks one
    mapper_->SetActive(true);
    return mapper_->Bindings().BindingAt(0).Port();
  }

  // Sends `payload` through the mapper to an echo server and back in pieces
  // of varying size; what came back.
  std::string EchoThroughTheMapper(const std::string& payload) {
    auto echo = MakeEchoServer();
    RawClient client(StartMapper(echo->Port()));
    EXPECT_TRUE(client.Connected());
    auto reader = std::async(std::launch::async, [&] { return client.Receive(payload.size()); });
    std::mt19937 random(2);
    for (std::size_t at = 0; at < payload.size();) {
      const std::size_t size = std::min<std::size_t>(1 + random() % 70000, payload.size() - at);
      client.Send(payload.substr(at, size));
      at += size;
    }
    return reader.get();
  }

  std::optional<testing::ScopedStackKind<SpliceStack>> stackKind_;
  std::unique_ptr<TIdMappedPortTCP> mapper_;
};

// A bulk transfer goes through pipes, both ways: only reads too small to be
// worth a splice are copied. Every byte that went into a pipe came out.
TEST_F(ZeroCopyRelay, MovesBulkBytesInsideTheSystem) {
  const std::string payload = RandomBytes(3 << 20, 1);
  EXPECT_TRUE(EchoThroughTheMapper(payload) == payload);
  const long long both = 2 * static_cast<long long>(payload.size());
  EXPECT_GT(SpliceStack::bytesIn.load(), both / 2) << "of " << both << " bytes";
  EXPECT_EQ(SpliceStack::bytesIn.load(), SpliceStack::bytesOut.load());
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
  SpliceStack::refusedErrno = GetParam().errnoValue;
  SpliceStack::refuseFrom = GetParam().from;
  const std::string payload = RandomBytes(2 << 20, 3);
  const std::string back = EchoThroughTheMapper(payload);
  EXPECT_EQ(back.size(), payload.size());
  EXPECT_TRUE(back == payload) << "the stream changed at the fallback";
  // Each side of the connection is refused once and then never asks again.
  EXPECT_EQ(SpliceStack::refusals.load(), 2);
  if (GetParam().from == 1) {
    EXPECT_EQ(SpliceStack::bytesIn.load(), 0);
  }
  EXPECT_EQ(SpliceStack::bytesIn.load(), SpliceStack::bytesOut.load());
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
  std::mutex mutex;
  std::vector<std::string> received;  // per remote connection
  std::vector<std::promise<void>> ended(2);
  ScriptedServer remote([&](int fd) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      index = received.size();
      received.emplace_back();
    }
    std::string bytes;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) bytes.append(chunk, n);
    std::lock_guard lock(mutex);
    received[index] = bytes;
    if (index < ended.size()) ended[index].set_value();
  });
  const int port = StartMapper(remote.Port());

  SpliceStack::breakNextWrite = true;
  {
    RawClient first(port);
    first.Send(std::string(100000, 'A'));
    EXPECT_TRUE(first.ReadUntilClosed()) << "the failed write ends the connection";
  }
  ASSERT_EQ(ended[0].get_future().wait_for(30s), std::future_status::ready);
  ASSERT_NE(SpliceStack::brokenPipe.load(), 0u) << "no write was cut short";

  // The pool holds no pipe with that one's identity, and only empty ones.
  std::vector<std::unique_ptr<RelayPipe>> pooled;
  for (int i = RelayPipe::PooledCount(); i > 0; --i) pooled.push_back(RelayPipe::Take());
  for (const auto& pipe : pooled) {
    ASSERT_NE(pipe, nullptr);
    EXPECT_NE(InodeOf(pipe->ReadEnd()), SpliceStack::brokenPipe.load());
    int queued = -1;
    EXPECT_EQ(::ioctl(pipe->ReadEnd(), FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 0);
  }
  for (auto& pipe : pooled) RelayPipe::GiveBack(std::move(pipe));

  {
    RawClient second(port);
    second.Send("second connection");
    second.ShutdownSend();
    EXPECT_TRUE(second.ReadUntilClosed());
  }
  ASSERT_EQ(ended[1].get_future().wait_for(30s), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(received[1], "second connection");
  EXPECT_LT(received[0].size(), 100000u);
  EXPECT_EQ(received[0], std::string(received[0].size(), 'A'));
}

}  // namespace
}  // namespace kestro
