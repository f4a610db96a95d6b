#include "net/conn/tests/relay_cases.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "net/conn/tests/relay_ends.h"
#include "net/stack/error_numbers.h"
#include "net/stack/sockets_ops.h"
#include "net/stack/stack_bsd.h"
#include "tests/support/backed_up.h"
#include "tests/support/blocked_thread.h"

namespace kestro::testing {

namespace {

using namespace std::chrono_literals;

// Counted from the moment the case has finished playing, not from the start of the relay.
constexpr std::chrono::seconds kHangLimit{60};

// The platform's stack, but every splice from a socket fails with `errno`,
// as a system or a system call filter that refuses it would.
class RefusingStack : public TIdStackBsd {
 public:
  // With 0 nothing is refused, and each splice goes on to the platform.
  explicit RefusingStack(int refused) : refused_(refused) {}
  int SockSplice(int fdIn, int fdOut, int length) override {
    struct stat status {};
    // Only the input descriptor decides: a splice out of a pipe still works, so a relay can meet
    // the refusal only when it reads from a socket.
    if (refused_ != 0 && ::fstat(fdIn, &status) == 0 && S_ISSOCK(status.st_mode)) {
      // The return value says only that the call failed; the reason has to be left as the last
      // error, in the stack's own numbering.
      sockops::SetLastError(ErrorNumberFromErrno(refused_));
      return kSocketError;
    }
    return TIdStackBsd::SockSplice(fdIn, fdOut, length);
  }

 private:
  const int refused_;
};

// Sends `payload` each way at once and checks that it arrives whole.
void BothWays(const RelayEnds& ends, std::size_t size) {
  // Different seeds give the two directions different bytes, so data sent back to its own sender
  // would not pass the comparison.
  const std::string up = RandomBytes(size, 1);
  const std::string down = RandomBytes(size, 2);
  // Both sends and both receives run at the same time. Sending everything before reading could
  // fill the buffers in both directions and leave each side waiting for the other.
  auto serverSide = std::async(std::launch::async, [&] {
    const std::string got = ReceiveExactly(ends.server, up.size());
    return got == up;
  });
  auto serverSends = std::async(std::launch::async, [&] { SendAll(ends.server, down); });
  auto clientGets = std::async(std::launch::async,
                               [&] { return ReceiveExactly(ends.client, down.size()) == down; });
  SendAll(ends.client, up);
  EXPECT_TRUE(serverSide.get()) << "the stream to the remote side changed";
  serverSends.get();
  // All three tasks are finished before the client shuts down its sending side. Nothing is in
  // transit by then, so the end of data comes from the local side, as the cases built on this
  // expect.
  EXPECT_TRUE(clientGets.get()) << "the stream to the local side changed";
  ::shutdown(ends.client, SHUT_WR);
}

// An endless stream that repeats only every kPatternPeriod bytes, a length
// that no buffer or pipe size divides, so that a lost or repeated chunk
// shows in what arrives.
constexpr std::size_t kPatternPeriod = 1000003;
constexpr std::size_t kPatternChunk = 64 * 1024;

std::string_view PatternAt(std::int64_t offset) {
  static const std::string block = RandomBytes(kPatternPeriod + kPatternChunk, 8);
  return {block.data() + static_cast<std::size_t>(offset) % kPatternPeriod, kPatternChunk};
}

// Sends the pattern until the connection refuses more; how much went out.
std::int64_t SendUntilRefused(int fd, BlockingThread& self) {
  self.Mark();
  std::int64_t sent = 0;
  for (;;) {
    const std::string_view chunk = PatternAt(sent);
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) return sent;
    sent += n;
  }
}

// Whether `got` is how the pattern begins.
bool StartsThePattern(const std::string& got) {
  for (std::size_t at = 0; at < got.size(); at += kPatternChunk) {
    const std::size_t count = std::min(kPatternChunk, got.size() - at);
    if (got.compare(at, count, PatternAt(static_cast<std::int64_t>(at)).substr(0, count)) != 0) {
      return false;
    }
  }
  return true;
}

std::string ReceiveToTheEnd(int fd) {
  std::string got;
  char chunk[kPatternChunk];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return got;
    got.append(chunk, static_cast<std::size_t>(n));
  }
}

// One side ends while the way to it is backed up: it has sent a little and
// reads nothing, and the other side sends more than every buffer on the way
// holds, so the relay holds bytes it cannot write yet. The relay is over
// only once they are written: when the ending side reads them, every byte
// read each way has arrived.
void EndWhileTheWayToItIsBackedUp(const RelayEnds& ends, RelaySide ending) {
  const bool local = ending == RelaySide::kLocal;
  const int ender = local ? ends.client : ends.server;
  const int enderRelay = local ? ends.local : ends.remote;
  const int sender = local ? ends.server : ends.client;
  const int senderRelay = local ? ends.remote : ends.local;
  const std::string said = RandomBytes(1000, 9);
  SendAll(ender, said);
  EXPECT_TRUE(ReceiveExactly(sender, said.size()) == said);

  // Fixed buffer sizes on the way to the ending side: the system grows
  // neither, so once the ending side's window has closed the relay's last
  // write fills its socket for good, and what it then holds cannot go out,
  // not even at the end's turn, until the ending side reads.
  const int sendBuffer = 64 * 1024;
  const int receiveBuffer = 16 * 1024;
  ASSERT_EQ(::setsockopt(enderRelay, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
  ASSERT_EQ(::setsockopt(ender, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer), 0);
  BlockingThread flooding;
  auto sent = std::async(std::launch::async, [&] { return SendUntilRefused(sender, flooding); });
  // The sender blocks once every buffer on the way is full. With the whole
  // process at rest after that, the relay waits too, though its sender's
  // bytes are there to read: it holds bytes for the ending side.
  EXPECT_TRUE(flooding.WaitUntilBlockedIn(kSendCalls));
  const std::optional<ThreadSwitches> backedUp = WaitUntilOthersRest();
  EXPECT_TRUE(backedUp.has_value()) << "the relay does not come to rest";
  ::shutdown(ender, SHUT_WR);
  // Nothing is read before the relay has had its turn at the end, so that a
  // relay that ended there and then would end holding bytes.
  if (backedUp) {
    EXPECT_TRUE(WaitUntilOneWokeAndOthersRest(*backedUp)) << "the relay does not see the end";
  }

  auto received = std::async(std::launch::async, [&] { return ReceiveToTheEnd(ender); });
  const std::optional<RelayResult> result = ends.awaitEnd();
  ::shutdown(enderRelay, SHUT_WR);  // after what the relay wrote, the reader sees the end
  Reset(senderRelay);               // the blocked sender's send fails
  sent.get();
  const std::string got = received.get();
  ASSERT_TRUE(result.has_value()) << "the relay did not end";
  EXPECT_EQ(local ? result->fromLocal : result->fromRemote, static_cast<std::int64_t>(said.size()));
  EXPECT_EQ(static_cast<std::int64_t>(got.size()), local ? result->toLocal : result->toRemote)
      << "what the relay wrote did not all arrive";
  EXPECT_EQ(local ? result->toLocal : result->toRemote,
            local ? result->fromRemote : result->fromLocal)
      << "bytes held for the ending side were thrown away";
  EXPECT_TRUE(StartsThePattern(got)) << "the stream to the ending side changed";
}

std::vector<RelayCase> SpliceRefusals() {
  std::vector<RelayCase> cases;
  struct Refusal {
    const char* name;
    int error;
  };
  // How systems say that they do not splice these descriptors, and failures
  // that say nothing about splicing as such: the relay copies on.
  static constexpr Refusal kRefusals[] = {
      {"SpliceRefusedEINVAL", EINVAL}, {"SpliceRefusedEOPNOTSUPP", EOPNOTSUPP},
      {"SpliceRefusedENOSYS", ENOSYS}, {"SpliceRefusedEPERM", EPERM},
      {"SpliceRefusedEACCES", EACCES}, {"SpliceRefusedENOMEM", ENOMEM},
      {"SpliceRefusedEIO", EIO},
  };
  for (const Refusal& refusal : kRefusals) {
    // One MiB each way, enough for bulk reads. The case keeps only the pointer to the name, which
    // stays valid because it points to a string literal.
    cases.push_back({refusal.name, "", "", refusal.error,
                     [](const RelayEnds& ends) { BothWays(ends, 1 << 20); },
                     RelayResult::End::kLocal});
  }
  return cases;
}

}  // namespace

std::vector<RelayCase> RelayCases() {
  std::vector<RelayCase> cases = {
      {"EarlyBytesGoFirst", "hello ", "welcome ", 0,
       [](const RelayEnds& ends) {
         SendAll(ends.client, "world");
         EXPECT_EQ(ReceiveExactly(ends.server, 11), "hello world");
         SendAll(ends.server, "back");
         EXPECT_EQ(ReceiveExactly(ends.client, 12), "welcome back");
         ::shutdown(ends.client, SHUT_WR);
       },
       RelayResult::End::kLocal},
      {"LocalEndOfDataAfterAllItSent", "", "", 0,
       [](const RelayEnds& ends) {
         const std::string payload = RandomBytes(300000, 3);
         SendAll(ends.client, payload);
         ::shutdown(ends.client, SHUT_WR);
         EXPECT_TRUE(ReceiveExactly(ends.server, payload.size()) == payload);
       },
       RelayResult::End::kLocal},
      {"RemoteEndOfDataAfterAllItSent", "", "", 0,
       [](const RelayEnds& ends) {
         const std::string payload = RandomBytes(300000, 4);
         SendAll(ends.server, payload);
         ::shutdown(ends.server, SHUT_WR);
         EXPECT_TRUE(ReceiveExactly(ends.client, payload.size()) == payload);
       },
       RelayResult::End::kRemote},
      {"LocalReset", "", "", 0,
       [](const RelayEnds& ends) {
         SendAll(ends.client, "x");
         EXPECT_EQ(ReceiveExactly(ends.server, 1), "x");
         Reset(ends.client);
       },
       RelayResult::End::kFailed, kErrConnReset},
      {"RemoteReset", "", "", 0,
       [](const RelayEnds& ends) {
         SendAll(ends.server, "y");
         EXPECT_EQ(ReceiveExactly(ends.client, 1), "y");
         Reset(ends.server);
       },
       RelayResult::End::kFailed, kErrConnReset},
      {"UrgentBytesInTheirPlace", "", "", 0,
       [](const RelayEnds& ends) {
         SendAll(ends.client, "a");
         SendAll(ends.client, "!", MSG_OOB);
         SendAll(ends.client, "b");
         EXPECT_EQ(ReceiveExactly(ends.server, 3), "a!b");
         SendAll(ends.server, "c");
         SendAll(ends.server, "?", MSG_OOB);
         SendAll(ends.server, "d");
         EXPECT_EQ(ReceiveExactly(ends.client, 3), "c?d");
         ::shutdown(ends.client, SHUT_WR);
       },
       RelayResult::End::kLocal},
      {"SlowReceiverLosesNothing", "", "", 0,
       [](const RelayEnds& ends) {
         const std::string payload = RandomBytes(16 << 20, 5);
         auto reader = std::async(std::launch::async, [&] {
           // The relay meets a full receiver: it stops reading the client,
           // whose socket keeps bytes unsent.
           EXPECT_TRUE(WaitUntilBackedUp({ends.client})) << "the relay never stopped reading";
           return ReceiveExactly(ends.server, payload.size()) == payload;
         });
         SendAll(ends.client, payload);
         EXPECT_TRUE(reader.get());
         ::shutdown(ends.client, SHUT_WR);
       },
       RelayResult::End::kLocal},
      {"SmallReadsOneByOne", "", "", 0,
       [](const RelayEnds& ends) {
         for (int i = 0; i < 200; ++i) {
           const std::string ask(1, static_cast<char>('a' + i % 26));
           SendAll(ends.client, ask);
           ASSERT_EQ(ReceiveExactly(ends.server, 1), ask);
           SendAll(ends.server, ask);
           ASSERT_EQ(ReceiveExactly(ends.client, 1), ask);
         }
         ::shutdown(ends.server, SHUT_WR);
       },
       RelayResult::End::kRemote},
      {"LargeReadsBothWaysAtOnce", "", "", 0,
       [](const RelayEnds& ends) { BothWays(ends, 4 << 20); }, RelayResult::End::kLocal},
      {"LocalEndsWithBytesHeldForIt", "", "", 0,
       [](const RelayEnds& ends) { EndWhileTheWayToItIsBackedUp(ends, RelaySide::kLocal); },
       RelayResult::End::kLocal},
      {"RemoteEndsWithBytesHeldForIt", "", "", 0,
       [](const RelayEnds& ends) { EndWhileTheWayToItIsBackedUp(ends, RelaySide::kRemote); },
       RelayResult::End::kRemote},
      {"StopWhileRelaying", "", "", 0,
       [](const RelayEnds& ends) {
         SendAll(ends.client, "ping");
         EXPECT_EQ(ReceiveExactly(ends.server, 4), "ping");
         // As the end of the server does it, from another thread.
         ::shutdown(ends.local, SHUT_RDWR);
       },
       std::nullopt},
  };
  for (RelayCase& refusal : SpliceRefusals()) cases.push_back(std::move(refusal));
  return cases;
}

void RunRelayCase(const RelayCase& relayCase, const RelayRunner& run) {
  RefusingStack stack(relayCase.refusedSplice);
  const auto [client, local] = ConnectedPair();
  const auto [remote, server] = ConnectedPair();
  std::promise<RelayResult> done;
  const std::shared_future<RelayResult> result = done.get_future().share();
  const auto awaitEnd = [&, local = local, remote = remote]() -> std::optional<RelayResult> {
    if (result.wait_for(kHangLimit) == std::future_status::ready) return result.get();
    // Ends the relay, so the thread can be joined and the test fail.
    ::shutdown(local, SHUT_RDWR);
    ::shutdown(remote, SHUT_RDWR);
    return std::nullopt;
  };
  const RelayEnds ends{client, local, remote, server, awaitEnd};
  std::thread relay([&] {
    done.set_value(
        run(stack, ends.local, ends.remote, relayCase.localEarly, relayCase.remoteEarly));
  });
  relayCase.play(ends);
  const bool ended = awaitEnd().has_value();
  relay.join();
  for (int fd : {client, local, remote, server}) ::close(fd);
  ASSERT_TRUE(ended) << "the relay did not end";
  const RelayResult got = result.get();
  if (relayCase.end) {
    EXPECT_EQ(static_cast<int>(got.end), static_cast<int>(*relayCase.end));
  }
  if (relayCase.failure != 0) {
    EXPECT_EQ(got.failure, relayCase.failure);
  }
  // What was written went out of what was read, early bytes included.
  EXPECT_LE(got.toRemote, got.fromLocal);
  EXPECT_LE(got.toLocal, got.fromRemote);
  EXPECT_GE(got.fromLocal, static_cast<std::int64_t>(relayCase.localEarly.size()));
  if (got.end != RelayResult::End::kFailed) {
    EXPECT_EQ(got.toRemote, got.fromLocal) << "bytes left behind at an orderly end";
    EXPECT_EQ(got.toLocal, got.fromRemote) << "bytes left behind at an orderly end";
  }
}

}  // namespace kestro::testing
