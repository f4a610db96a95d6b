// Closing a socket that other threads are using: the server closes its
// listeners and its peers' connections while their threads wait, read and
// write. These tests check that every such thread comes back, that no
// descriptor is closed twice, and that no byte ever goes to or comes from a
// socket other than the one the thread meant.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/stack/error_numbers.h"
#include "net/stack/exceptions.h"
#include "net/stack/tests/loopback.h"

namespace kestro {
namespace {

using testing::StackTest;

using CloseRace = StackTest;

// Lets threads start a step together, to make the race as tight as possible.
class StartLine {
 public:
  explicit StartLine(int runners) : waiting_(runners) {}
  void ArriveAndGo() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

TEST_F(CloseRace, OfTwoConcurrentClosersExactlyOneCloses) {
  constexpr int kRounds = 300;
  constexpr int kCanaries = 4;
  auto listener = testing::MakeListener();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    testing::ConnectedPair pair = testing::Connect(*listener);
    const SocketLease watch = pair.server->Lease();
    const int fd = watch->Fd();
    // Sockets opened during the race: a second close of the descriptor
    // number would hit one of them, as they take the lowest free numbers.
    std::vector<std::unique_ptr<TIdSocketHandle>> canaries;
    StartLine line(3);
    std::thread first([&] {
      line.ArriveAndGo();
      pair.server->Close(false);
    });
    std::thread second([&] {
      line.ArriveAndGo();
      pair.server->Close(true);
    });
    std::thread canary([&] {
      line.ArriveAndGo();
      for (int i = 0; i < kCanaries; ++i) {
        canaries.push_back(std::make_unique<TIdSocketHandle>());
        canaries.back()->OpenSocket();
      }
    });
    first.join();
    second.join();
    canary.join();

    EXPECT_FALSE(pair.server->Allocated());
    EXPECT_EQ(pair.server->SocketHandle(), kInvalidSocket);
    EXPECT_EQ(pair.server->Lease(), nullptr);
    EXPECT_EQ(watch.use_count(), 1);   // the handle let go of its one reference
    EXPECT_TRUE(testing::IsOpen(fd));  // and closed no number while we hold it
    for (const auto& c : canaries) EXPECT_TRUE(testing::IsOpen(c->SocketHandle()));
    char byte = 0;
    EXPECT_EQ(pair.client->Receive(&byte, 1, 0), 0);  // one orderly end of data
    if (::testing::Test::HasFailure()) break;
  }
}

// ---------------------------------------------------------------------------
// The close/wake/reuse stress test.
//
// Worker threads keep making connections, each with its own id, and block on
// their server side in one of three ways: WaitReadable(InfiniteWait) with
// Receive, a bare blocking Receive, or a blocking Transmit to a client that
// does not read. Closer threads close those handles at random moments, often
// while the call is blocked, sometimes before it started; a churn thread
// keeps opening sockets and short connections that carry foreign bytes, so
// freed descriptor numbers are taken again at once. Every byte on a
// connection is its id, repeated; a reader that ever sees another id read
// from, or was written by, the wrong socket.

struct StressSize {
  int workers;
  int closers;
  int roundsPerWorker;
};

#ifdef KESTRO_SANITIZED
constexpr StressSize kStress{6, 2, 300};
#else
constexpr StressSize kStress{8, 2, 1000};
#endif

enum class Block { kWaitReadable, kReceive, kTransmit };
constexpr int kBlockKinds = 3;
constexpr int kGreetingBytes = 64;
constexpr int kSmallBuffer = 4096;

struct Slot {
  std::mutex mutex;
  TIdSocketHandle* handle = nullptr;  // a server side its worker is blocked on
};

class Stress {
 public:
  Stress() : slots_(static_cast<std::size_t>(kStress.workers)) {}

  void Run() {
    std::vector<std::thread> workers;
    std::vector<std::thread> helpers;
    const auto start = std::chrono::steady_clock::now();
    for (int w = 0; w < kStress.workers; ++w) workers.emplace_back([this, w] { Worker(w); });
    for (int c = 0; c < kStress.closers; ++c) helpers.emplace_back([this, c] { Closer(c); });
    helpers.emplace_back([this] { Churn(); });

    {
      std::unique_lock lock(doneMutex_);
      if (!doneChanged_.wait_for(lock, testing::kHangLimit,
                                 [this] { return workersDone_ == kStress.workers; })) {
        std::fprintf(stderr, "HANG: %d of %d workers still blocked\n",
                     kStress.workers - workersDone_, kStress.workers);
        std::abort();
      }
    }
    for (std::thread& worker : workers) worker.join();
    stop_ = true;
    for (std::thread& helper : helpers) helper.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf(
        "[ stress   ] %d threads (%d workers, %d closers, 1 churn), %d blocking calls "
        "(%d WaitReadable, %d Receive, %d Transmit; %d woken while blocked), %d closes, "
        "%d churn sockets, %lld bytes checked, %.2f s\n",
        kStress.workers + kStress.closers + 1, kStress.workers, kStress.closers,
        blockingCalls_.load(), byKind_[0].load(), byKind_[1].load(), byKind_[2].load(), Woken(),
        closes_.load(), churned_.load(), static_cast<long long>(bytesChecked_.load()), seconds);
    std::fflush(stdout);
  }

  int Problems() const { return problems_.load(); }
  // Calls of `kind` that a close woke while they were blocked.
  int WokenOfKind(Block kind) const { return wokenByKind_[static_cast<int>(kind)].load(); }
  int Woken() const {
    int woken = 0;
    for (const auto& count : wokenByKind_) woken += count.load();
    return woken;
  }
  int BlockingCalls() const { return blockingCalls_.load(); }

 private:
  // Every byte of connection `id` is byte (offset % 4) of the id.
  static char IdByte(std::uint32_t id, std::int64_t offset) {
    return static_cast<char>((id >> (8 * (offset % 4))) & 0xFF);
  }

  static std::vector<char> IdBytes(std::uint32_t id, std::size_t size) {
    std::vector<char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = IdByte(id, static_cast<std::int64_t>(i));
    return bytes;
  }

  void Problem(const std::string& what) {
    if (problems_.fetch_add(1) < 10) ADD_FAILURE() << what;
  }

  // Checks `count` received bytes that continue a stream of `id` at `offset`.
  void CheckBytes(std::uint32_t id, const char* bytes, int count, std::int64_t& offset) {
    for (int i = 0; i < count; ++i, ++offset) {
      if (bytes[i] != IdByte(id, offset)) {
        Problem("connection " + std::to_string(id) + " read a byte of another connection");
        return;
      }
    }
    bytesChecked_ += count;
  }

  void ReadExactly(TIdSocketHandle& handle, std::uint32_t id, int count) {
    std::vector<char> buffer(static_cast<std::size_t>(count));
    std::int64_t offset = 0;
    while (offset < count) {
      const int n = handle.Receive(buffer.data(), count - static_cast<int>(offset), 0);
      if (n <= 0) {
        Problem("greeting of connection " + std::to_string(id) + " cut short");
        return;
      }
      CheckBytes(id, buffer.data(), n, offset);
    }
  }

  // Blocks on `server` until a closer closes it; true when the call was
  // woken by the close (as opposed to finding the socket already gone).
  bool BlockOn(Block kind, TIdSocketHandle& server, std::uint32_t id) {
    std::vector<char> buffer(kSmallBuffer);
    std::int64_t offset = kGreetingBytes;
    switch (kind) {
      case Block::kWaitReadable:
        for (;;) {
          bool readable = false;
          try {
            readable = server.WaitReadable(InfiniteWait);
          } catch (const EIdConnClosedGracefully&) {
            return false;
          }
          if (!readable) {
            Problem("WaitReadable(InfiniteWait) gave up");
            return false;
          }
          const int n = server.Receive(buffer.data(), kSmallBuffer, 0);
          if (n > 0) {
            CheckBytes(id, buffer.data(), n, offset);
            continue;
          }
          ExpectEnded(n, "Receive after WaitReadable");
          return true;  // the wait itself was woken
        }
      case Block::kReceive:
        for (;;) {
          const int n = server.Receive(buffer.data(), kSmallBuffer, 0);
          if (n > 0) {
            CheckBytes(id, buffer.data(), n, offset);
            continue;
          }
          ExpectEnded(n, "Receive");
          return n == 0;
        }
      case Block::kTransmit: {
        const std::vector<char> chunk = IdBytes(id, 1 << 16);
        std::int64_t sent = kGreetingBytes;
        bool cutShort = false;
        for (;;) {
          // Each Transmit continues the id stream where the last one ended.
          const std::size_t at = static_cast<std::size_t>(sent % 4);
          const int length = static_cast<int>(chunk.size() - at);
          const int n = server.Transmit(chunk.data() + at, length, 0);
          if (n > 0) {
            // A blocking send comes back early only when something woke it.
            cutShort = cutShort || n < length;
            sent += n;
            continue;
          }
          const int number = GlobalStack()->LastErrorNumber();
          if (n != kSocketError || (number != kErrShutdown && number != kErrNotSocket)) {
            Problem("Transmit ended with " + std::to_string(n) + ", error " +
                    std::to_string(number));
          }
          return cutShort || number == kErrShutdown;
        }
      }
    }
    return false;
  }

  // A receive on a closed handle ends with 0 (shut down while in the call)
  // or -1 with 10038 (gone before the call).
  void ExpectEnded(int n, const char* what) {
    if (n == 0) return;
    const int number = GlobalStack()->LastErrorNumber();
    if (n != kSocketError || number != kErrNotSocket) {
      Problem(std::string(what) + " ended with " + std::to_string(n) + ", error " +
              std::to_string(number));
    }
  }

  // Reads the client side to its end; every byte must be its own id.
  void Drain(TIdSocketHandle& client, std::uint32_t id) {
    std::vector<char> buffer(kSmallBuffer);
    std::int64_t offset = 0;
    for (;;) {
      const int n = client.Receive(buffer.data(), kSmallBuffer, 0);
      if (n > 0) {
        CheckBytes(id, buffer.data(), n, offset);
        continue;
      }
      if (n == kSocketError && GlobalStack()->LastErrorNumber() != kErrConnReset) {
        Problem("client drain failed with " + std::to_string(GlobalStack()->LastErrorNumber()));
      }
      return;
    }
  }

  void Worker(int w) {
    try {
      auto listener = testing::MakeListener();
      Slot& slot = slots_[static_cast<std::size_t>(w)];
      for (int round = 0; round < kStress.roundsPerWorker && problems_ == 0; ++round) {
        const std::uint32_t id = nextId_.fetch_add(1);
        const auto kind = static_cast<Block>((w + round) % kBlockKinds);
        TIdSocketHandle client;
        TIdSocketHandle server;
        client.OpenSocket();
        // Small buffers make a Transmit block after a few kilobytes.
        client.SetOption(SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
        client.SetRemote("127.0.0.1", listener->Port());
        if (client.ConnectToRemote(kAddressFamilyInet) != 0) {
          Problem("connect failed");
          break;
        }
        server.AcceptFrom(*listener);
        server.SetOption(SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);

        // Both directions carry the id from the start.
        const std::vector<char> greeting = IdBytes(id, kGreetingBytes);
        if (client.Transmit(greeting.data(), kGreetingBytes, 0) != kGreetingBytes ||
            server.Transmit(greeting.data(), kGreetingBytes, 0) != kGreetingBytes) {
          Problem("greeting not taken");
          break;
        }
        ReadExactly(server, id, kGreetingBytes);

        {
          std::lock_guard lock(slot.mutex);
          slot.handle = &server;
        }
        const bool woken = BlockOn(kind, server, id);
        {
          std::lock_guard lock(slot.mutex);
          slot.handle = nullptr;
        }
        server.Close(true);  // usually closed already; closing twice is harmless
        Drain(client, id);
        client.Close(true);

        ++blockingCalls_;
        ++byKind_[static_cast<int>(kind)];
        if (woken) ++wokenByKind_[static_cast<int>(kind)];
      }
    } catch (const std::exception& e) {
      Problem(std::string("worker raised: ") + e.what());
    }
    std::lock_guard lock(doneMutex_);
    ++workersDone_;
    doneChanged_.notify_all();
  }

  void Closer(int c) {
    std::minstd_rand random(static_cast<unsigned>(1000 + c));
    while (!stop_) {
      Slot& slot = slots_[random() % slots_.size()];
      {
        std::lock_guard lock(slot.mutex);
        if (slot.handle != nullptr) {
          slot.handle->Close(random() % 2 == 0);
          ++closes_;
        }
      }
      // Mostly after the worker has blocked, sometimes before.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
    }
  }

  void Churn() {
    try {
      auto listener = testing::MakeListener();
      std::uint32_t id = 0xC0000000u;
      while (!stop_) {
        TIdSocketHandle bare;
        bare.OpenSocket();
        TIdSocketHandle client;
        TIdSocketHandle server;
        client.OpenSocket();
        client.SetRemote("127.0.0.1", listener->Port());
        if (client.ConnectToRemote(kAddressFamilyInet) != 0) continue;
        server.AcceptFrom(*listener);
        // Foreign bytes, left unread: a worker reading one has the wrong socket.
        const std::vector<char> noise = IdBytes(id++, kGreetingBytes);
        client.Transmit(noise.data(), kGreetingBytes, 0);
        server.Transmit(noise.data(), kGreetingBytes, 0);
        churned_ += 3;
      }
    } catch (const std::exception& e) {
      Problem(std::string("churn raised: ") + e.what());
    }
  }

  std::vector<Slot> slots_;
  std::atomic<std::uint32_t> nextId_{1};
  std::atomic<bool> stop_{false};
  std::atomic<int> problems_{0};
  std::atomic<int> blockingCalls_{0};
  std::array<std::atomic<int>, kBlockKinds> byKind_{};
  std::array<std::atomic<int>, kBlockKinds> wokenByKind_{};
  std::atomic<int> closes_{0};
  std::atomic<int> churned_{0};
  std::atomic<std::int64_t> bytesChecked_{0};

  std::mutex doneMutex_;
  std::condition_variable doneChanged_;
  int workersDone_ = 0;  // guarded by doneMutex_
};

TEST_F(CloseRace, ClosedSocketsWakeEveryCallAndNeverCarryForeignBytes) {
  Stress stress;
  stress.Run();
  EXPECT_EQ(stress.Problems(), 0);
  EXPECT_EQ(stress.BlockingCalls(), kStress.workers * kStress.roundsPerWorker);
  // The closers mostly act after a call has blocked: if no call of a kind
  // was ever woken while blocked, this run never tested that wake-up at all
  // (every close came first, or the calls never blocked).
  for (Block kind : {Block::kWaitReadable, Block::kReceive, Block::kTransmit}) {
    EXPECT_GT(stress.WokenOfKind(kind), 0) << "kind " << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace kestro
