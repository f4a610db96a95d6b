// One direction of a relay, driven turn by turn on loopback connections.

#include "net/conn/relay_flow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <tuple>
#include <vector>

#include "net/conn/intercept.h"
#include "net/conn/tests/relay_ends.h"
#include "net/stack/error_numbers.h"
#include "net/stack/stack_bsd.h"

namespace kestro {
namespace {

// The platform's stack, counting the splices from sockets.
class CountingStack : public TIdStackBsd {
 public:
  int SockSplice(int fdIn, int fdOut, int length) override {
    struct stat status {};
    if (::fstat(fdIn, &status) == 0 && S_ISSOCK(status.st_mode)) ++splicesIn;
    return TIdStackBsd::SockSplice(fdIn, fdOut, length);
  }
  std::atomic<int> splicesIn{0};
};

// A client connected to a relay's `from` socket, and the relay's `to`
// socket connected to a server: client -> from ~> to -> server.
class RelayFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(client_, from_) = testing::ConnectedPair();
    std::tie(to_, server_) = testing::ConnectedPair();
    for (int fd : {from_, to_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  void TearDown() override {
    for (int fd : {client_, from_, to_, server_}) ::close(fd);
  }

  // Waits until `fd` has something to read (a hang only fails the test).
  static void AwaitReadable(int fd) {
    pollfd watched{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&watched, 1, 60000), 1);
  }
  static void AwaitQueued(int fd, int bytes) {
    for (int i = 0; i < 6000; ++i) {
      int queued = 0;
      ::ioctl(fd, FIONREAD, &queued);
      if (queued >= bytes) return;
      ::usleep(10000);
    }
    FAIL() << "the bytes never arrived";
  }
  std::string ServerReceives(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      AwaitReadable(server_);
      const ssize_t n = ::recv(server_, bytes.data() + got, count - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

  std::vector<char> scratch_ = std::vector<char>(32 * 1024);
  int client_ = -1;
  int from_ = -1;
  int to_ = -1;
  int server_ = -1;
};

// A splice takes the socket's pending error with it: the receive that
// follows finds only the end of data. The flow reports the reset, not an
// orderly end.
TEST_F(RelayFlowTest, AResetFoundByASpliceIsReportedAsAReset) {
  CountingStack stack;
  RelayFlow flow(stack, from_, to_, "");
  const std::string bulk(64 * 1024, 'b');
  ASSERT_EQ(::send(client_, bulk.data(), bulk.size(), 0), static_cast<ssize_t>(bulk.size()));
  AwaitQueued(from_, static_cast<int>(bulk.size()));
  // A full copying read switches the flow to splicing; the next read splices.
  while (flow.BytesRead() < static_cast<std::int64_t>(bulk.size())) {
    flow.Move(RelayFlow::Read::kMay, scratch_);
    ASSERT_EQ(flow.Failure(), 0);
  }
  ASSERT_GT(stack.splicesIn.load(), 0) << "the flow never spliced";
  EXPECT_EQ(ServerReceives(bulk.size()), bulk);

  const linger abort{1, 0};
  ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(client_);
  client_ = ::socket(AF_INET, SOCK_STREAM, 0);  // for TearDown
  AwaitReadable(from_);
  flow.Move(RelayFlow::Read::kMay, scratch_);
  EXPECT_FALSE(flow.Ended());
  EXPECT_EQ(flow.Failure(), kErrConnReset);
}

// Clears the top bit of what it receives, as an ASCII filter would, after
// the filter has had its turn.
class UpperCaseIntercept : public TIdConnectionIntercept {
 public:
  UpperCaseIntercept() : TIdConnectionIntercept(nullptr) {}
  void Received(std::span<char> bytes) override {
    for (char& byte : bytes) {
      if (byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 'a' + 'A');
    }
    received += std::string(bytes.data(), bytes.size());
  }
  void Sent(std::string_view bytes) override { sent += bytes; }
  std::string received;
  std::string sent;
};

// What hooks see and change is what goes out, and a flow with hooks copies
// even bulk data, which it would otherwise splice.
TEST_F(RelayFlowTest, HooksSeeAndChangeEveryByteAndNothingIsSpliced) {
  CountingStack stack;
  UpperCaseIntercept reader;
  UpperCaseIntercept writer;
  RelayFlow flow(stack, from_, to_, "", FlowHooks{true, &reader, &writer});
  std::string bulk(200 * 1024, 'a');
  bulk[0] = static_cast<char>(0xE1);  // 'a' with its top bit set
  std::size_t offered = 0;
  for (int turn = 0; turn < 100000 && flow.BytesWritten() < std::ssize(bulk); ++turn) {
    const ssize_t n = ::send(client_, bulk.data() + offered, bulk.size() - offered, MSG_DONTWAIT);
    if (n > 0) offered += static_cast<std::size_t>(n);
    flow.Move(RelayFlow::Read::kMay, scratch_);
    ASSERT_EQ(flow.Failure(), 0);
    char sink[65536];
    while (::recv(server_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  const std::string expected(bulk.size(), 'A');
  EXPECT_EQ(reader.received, expected);
  EXPECT_EQ(writer.sent, expected);
  EXPECT_EQ(stack.splicesIn.load(), 0);
}

// A receiver that takes nothing holds its sender back: what it could not
// take waits in the flow, and nothing more is read meanwhile.
TEST_F(RelayFlowTest, AFullReceiverStopsTheReadsUntilItTakesWhatWaits) {
  TIdStackBsd stack;
  RelayFlow flow(stack, from_, to_, "");
  const std::string chunk(16 * 1024, 'c');
  std::int64_t sent = 0;
  // The client sends until the whole path, sockets and flow, is full.
  for (int turn = 0; turn < 10000 && !flow.Waiting(); ++turn) {
    const ssize_t n = ::send(client_, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n > 0) sent += n;
    flow.Move(RelayFlow::Read::kMay, scratch_);
    ASSERT_EQ(flow.Failure(), 0);
  }
  ASSERT_TRUE(flow.Waiting()) << "the receiver never filled up";
  const std::int64_t readWhileFull = flow.BytesRead();
  flow.Move(RelayFlow::Read::kMay, scratch_);
  EXPECT_EQ(flow.BytesRead(), readWhileFull) << "read on while bytes waited";

  // Once the server reads, every byte the client sent arrives.
  ::shutdown(client_, SHUT_WR);
  std::int64_t received = 0;
  while (!flow.Ended() || flow.Waiting()) {
    char sink[65536];
    const ssize_t n = ::recv(server_, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) received += n;
    flow.Move(RelayFlow::Read::kMay, scratch_);
    ASSERT_EQ(flow.Failure(), 0);
  }
  ::shutdown(to_, SHUT_WR);
  for (ssize_t n;
       (AwaitReadable(server_), n = ::recv(server_, scratch_.data(), scratch_.size(), 0)) > 0;) {
    received += n;
  }
  EXPECT_EQ(received, sent);
}

}  // namespace
}  // namespace kestro
