#include "net/conn/tcp_connection.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "net/conn/tests/loopback.h"
#include "net/stack/error_numbers.h"
#include "net/stack/exceptions.h"
#include "tests/support/blocked_thread.h"

namespace kestro {
namespace {

using testing::EventLog;
using testing::Listener;
using namespace std::chrono_literals;

// A connected pair: `client` dialled `server`'s listener.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_unique<TIdTCPClient>(nullptr);
    client->Host = "127.0.0.1";
    client->Port = listener.Port();
    client->ConnectToHost();
    server = listener.Accept();
  }

  // Writes raw bytes from the client side and waits until the server's
  // socket has them all, so a single receive can see them together.
  void SendFromClient(const std::string& bytes) {
    client->WriteText(bytes);
    WaitUntilQueued(bytes.size());
  }
  void WaitUntilQueued(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      int queued = 0;
      std::string probe(count, '\0');
      queued = static_cast<int>(
          ::recv(server->Binding().SocketHandle(), probe.data(), count, MSG_PEEK | MSG_DONTWAIT));
      if (queued >= static_cast<int>(count)) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "bytes never arrived";
      std::this_thread::sleep_for(1ms);
    }
  }

  Listener listener;
  std::unique_ptr<TIdTCPClient> client;
  std::unique_ptr<TIdTCPConnection> server;
};

TEST_F(ConnectionTest, OneReadTakesAtMostTheReceiveArea) {
  SendFromClient(std::string(40000, 'x'));
  EXPECT_EQ(server->ReadAvailable().size(), 32768u);
  EXPECT_EQ(server->ReadAvailable().size(), 7232u);
  EXPECT_EQ(server->BufferedCount(), 0);
}

TEST_F(ConnectionTest, OtherSideClosingReportsOnceAndReadsEmpty) {
  EventLog log;
  log.Attach(*server);
  const std::string remote = server->Binding().RemoteIP();
  client->CloseConnection();

  EXPECT_EQ(server->ReadAvailable(), "");
  EXPECT_EQ(log.disconnected, 1);
  ASSERT_EQ(log.statuses.size(), 2u);
  EXPECT_EQ(log.statuses[0].first, TIdStatus::stDisconnecting);
  EXPECT_EQ(log.statuses[0].second, "Disconnecting from " + remote + ".");
  EXPECT_EQ(log.statuses[1].first, TIdStatus::stDisconnected);
  EXPECT_EQ(log.statuses[1].second, "Not connected.");
  EXPECT_FALSE(server->IsConnected());
  EXPECT_TRUE(server->PeerClosed());
  EXPECT_EQ(log.disconnected, 1);
}

// A connection closed with input it never read must still deliver what it
// sent last: the other side gets every byte, then the end of data.
TEST_F(ConnectionTest, ClosingWithUnreadInputDeliversWhatWasSent) {
  SendFromClient("never read");
  const std::string last(2 << 20, 'L');
  auto reader = std::async(std::launch::async, [&] { return client->ReadUntilClosed(); });
  server->WriteText(last);
  server->CloseConnection();
  std::string got;
  try {
    got = reader.get();
  } catch (const EIdSocketError& e) {
    FAIL() << "the connection was reset: " << e.Message();
  }
  EXPECT_EQ(got.size(), last.size());
}

TEST_F(ConnectionTest, ClosingTwiceReportsOnce) {
  EventLog log;
  log.Attach(*server);
  server->CloseConnection();
  server->CloseConnection();
  server->CloseAndNotify();
  EXPECT_EQ(log.disconnected, 1);
  EXPECT_EQ(log.statuses.size(), 2u);
  EXPECT_EQ(server->Binding().SocketHandle(), kInvalidSocket);
}

TEST_F(ConnectionTest, WritingToAClosedConnection) {
  SendFromClient("unread");
  server->ReceiveIntoBuffer(TIdTCPConnection::OnClosed::kClose, InfiniteWait);
  ASSERT_EQ(server->BufferedCount(), 6);
  server->CloseConnection();

  EXPECT_NO_THROW(server->WriteText(""));
  EXPECT_THROW(server->WriteText("x"), EIdConnClosedGracefully);
  // Reading a closed connection gives nothing, and the unread bytes stay.
  EXPECT_EQ(server->ReadAvailable(), "");
  EXPECT_EQ(server->BufferedCount(), 6);
}

TEST_F(ConnectionTest, AsciiFilterClearsTheTopBit) {
  struct Case {
    bool filter;
    std::string expected;
  };
  for (const Case& c : {Case{true, "\x41\x41"}, Case{false, "\xC1\x41"}}) {
    server->ASCIIFilter = c.filter;
    SendFromClient("\xC1\x41");
    EXPECT_EQ(server->ReadAvailable(), c.expected) << "filter " << c.filter;
  }
}

TEST_F(ConnectionTest, ReceiveRaisesOnlyForAnEmptyBufferOnceClosed) {
  SendFromClient("ab");
  client->CloseConnection();
  // The bytes come first; the close is seen on a later receive, and with
  // bytes still buffered it does not raise.
  server->ReceiveIntoBuffer(TIdTCPConnection::OnClosed::kRaiseWhenDrained, InfiniteWait);
  EXPECT_NO_THROW(
      server->ReceiveIntoBuffer(TIdTCPConnection::OnClosed::kRaiseWhenDrained, InfiniteWait));
  EXPECT_EQ(server->TakeFromBuffer(2), "ab");
  EXPECT_THROW(
      server->ReceiveIntoBuffer(TIdTCPConnection::OnClosed::kRaiseWhenDrained, InfiniteWait),
      EIdConnClosedGracefully);
}

TEST_F(ConnectionTest, TakeMoreThanBufferedRaisesAndKeepsTheBytes) {
  SendFromClient("abc");
  server->ReceiveIntoBuffer(TIdTCPConnection::OnClosed::kClose, InfiniteWait);
  try {
    server->TakeFromBuffer(4);
    FAIL() << "no exception";
  } catch (const EIdNotEnoughDataInBuffer& e) {
    EXPECT_EQ(e.Message(), "Not enough data in buffer.");
  }
  EXPECT_EQ(server->TakeFromBuffer(3), "abc");
}

TEST_F(ConnectionTest, LinesAndExactReads) {
  client->WriteLine("first");
  client->WriteText("second\nthird-without-end");
  client->WriteText("1234");
  EXPECT_EQ(server->ReadLine(), "first");
  EXPECT_EQ(server->ReadLine(), "second");
  char exact[5] = {};
  server->ReadExactly(exact, 4);
  EXPECT_EQ(std::string(exact, 4), "thir");
  client->CloseConnection();
  EXPECT_EQ(server->ReadLine(), "d-without-end1234");
}

TEST_F(ConnectionTest, StreamWriterSendsInChunksAndNoticesAShortStream) {
  server->SendBufferSize = 7;
  std::istringstream data(std::string(20, 'z'));
  std::vector<std::int32_t> progress;
  server->OnWork = [&](TIdComponent&, TWorkMode, std::int32_t total) { progress.push_back(total); };
  server->WriteStreamData(data);
  EXPECT_EQ(progress, (std::vector<std::int32_t>{7, 14, 20}));

  std::istringstream shortStream("abc");
  try {
    server->WriteStreamData(shortStream, 10);
    FAIL() << "no exception";
  } catch (const EIdNoDataToRead& e) {
    EXPECT_EQ(e.Message(), "No data to read.");
  }
}

TEST_F(ConnectionTest, ReadUntilClosedCollectsEverything) {
  client->WriteText("hello ");
  client->WriteText("world");
  client->CloseConnection();
  EXPECT_EQ(server->ReadUntilClosed(), "hello world");
}

// A send that the system takes only in part goes on with the rest. A
// blocking send interrupted by a signal after moving some bytes returns
// that partial count (with SA_RESTART it never fails with nothing sent), so
// poking the writer with a harmless signal makes partial sends certain.
void IgnoreSignal(int) {}

TEST(PartialSend, ContinuesUntilEverythingIsOut) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;
  action.sa_flags = SA_RESTART;
  struct sigaction previous {};
  ::sigaction(SIGUSR1, &action, &previous);
  Listener listener;
  const std::string payload(4 << 20, 'p');
  bool sawPartial = false;
  // Whether a given signal lands inside a send is up to the scheduler, so
  // the scenario runs until one send was partial (it nearly always is on
  // the first try); every run must deliver every byte.
  for (int attempt = 0; attempt < 8 && !sawPartial; ++attempt) {
    TIdTCPClient client(nullptr);
    client.Host = "127.0.0.1";
    client.Port = listener.Port();
    client.ConnectToHost();
    auto server = listener.Accept();
    std::vector<std::int32_t> counted;
    server->OnWork = [&](TIdComponent&, TWorkMode mode, std::int32_t total) {
      if (mode == TWorkMode::wkWrite) counted.push_back(total);
    };
    std::atomic<bool> done{false};
    const pthread_t writer = ::pthread_self();
    std::thread poker([&] {
      while (!done) {
        ::pthread_kill(writer, SIGUSR1);
        std::this_thread::sleep_for(500us);
      }
    });
    auto reader = std::async(std::launch::async, [&] {
      std::size_t got = 0;
      while (got < payload.size()) {
        std::this_thread::sleep_for(1ms);  // a slow reader
        const std::size_t n = client.ReadAvailable().size();
        if (n == 0 && !client.IsConnected()) break;
        got += n;
      }
      return got;
    });
    try {
      WorkPhase phase(*server, TWorkMode::wkWrite, static_cast<std::int32_t>(payload.size()));
      server->WriteText(payload);
    } catch (const EIdException& e) {
      server->CloseConnection();  // lets the reader end
      ADD_FAILURE() << e.Message();
    }
    done = true;
    poker.join();
    ASSERT_EQ(reader.get(), payload.size());
    ASSERT_FALSE(counted.empty());
    EXPECT_EQ(counted.back(), static_cast<std::int32_t>(payload.size()));
    for (std::size_t i = 1; i < counted.size(); ++i) EXPECT_GT(counted[i], counted[i - 1]);
    sawPartial = counted.size() > 1;
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(sawPartial) << "no send was ever partial";
}

// The server-side close from another thread: a thread blocked in a read or
// a write returns promptly, and the close is reported exactly once.
class CrossThreadClose : public ConnectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CrossThreadClose, BlockedCallReturnsAndReportsOnce) {
  const bool blockedInWrite = GetParam();
  EventLog log;
  log.Attach(*server);
  testing::BlockingThread blocking;
  auto blocked = std::async(std::launch::async, [&] {
    blocking.Mark();
    try {
      if (blockedInWrite) {
        const std::string big(64 << 20, 'w');  // far more than the socket buffers hold
        server->WriteText(big);
      } else {
        return server->ReadAvailable().empty() ? std::string("empty") : std::string("data");
      }
    } catch (const EIdException& e) {
      return std::string("raised");
    }
    return std::string("returned");
  });
  // A close that comes before the call blocks tests no wake-up.
  EXPECT_TRUE(
      blocking.WaitUntilBlockedIn(blockedInWrite ? testing::kSendCalls : testing::kWaitCalls))
      << "the call never blocked";
  server->CloseAndNotify();
  ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready) << "the blocked call hung";
  const std::string outcome = blocked.get();
  EXPECT_NE(outcome, "data");
  EXPECT_EQ(log.disconnected, 1);
  EXPECT_EQ(log.Kinds(),
            (std::vector<TIdStatus>{TIdStatus::stDisconnecting, TIdStatus::stDisconnected}));
  EXPECT_FALSE(server->IsConnected());
}

INSTANTIATE_TEST_SUITE_P(ReadOrWrite, CrossThreadClose, ::testing::Bool());

TEST(ConnectionCloseRace, ManyClosersCloseOnce) {
  Listener listener;
  for (int round = 0; round < 50; ++round) {
    TIdTCPClient client(nullptr);
    client.Host = "127.0.0.1";
    client.Port = listener.Port();
    client.ConnectToHost();
    auto server = listener.Accept();
    EventLog log;
    log.Attach(*server);
    std::vector<std::thread> closers;
    for (int i = 0; i < 4; ++i) closers.emplace_back([&] { server->CloseAndNotify(); });
    for (auto& t : closers) t.join();
    ASSERT_EQ(log.disconnected, 1) << "round " << round;
    ASSERT_EQ(log.statuses.size(), 2u) << "round " << round;
  }
}

TEST(Buffer, RemoveFrontEdges) {
  TIdBuffer buffer;
  buffer.Append("abcdef", 6);
  buffer.RemoveFront(2);
  EXPECT_EQ(buffer.View(), "cdef");
  EXPECT_THROW(buffer.RemoveFront(5), EIdNotEnoughDataInBuffer);
  EXPECT_EQ(buffer.View(), "cdef");
  buffer.RemoveFront(4);
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(buffer.Capacity(), 0u) << "emptying releases the block";
  EXPECT_NO_THROW(buffer.RemoveFront(0));
  EXPECT_THROW(buffer.RemoveFront(1), EIdNotEnoughDataInBuffer);
}

TEST(Connection, InterceptEnabledNeedsAnIntercept) {
  ScopedStackUse stack;
  TIdTCPConnection connection(nullptr);
  try {
    connection.SetInterceptEnabled(true);
    FAIL() << "no exception";
  } catch (const EIdInterceptPropIsNil& e) {
    EXPECT_EQ(e.Message(), "InterceptEnabled cannot be set to true when Intercept is nil.");
  }
  auto* intercept = new TIdConnectionIntercept(nullptr);
  connection.SetIntercept(intercept);
  connection.SetInterceptEnabled(true);
  delete intercept;  // the connection forgets it
  EXPECT_EQ(connection.Intercept(), nullptr);
  EXPECT_FALSE(connection.InterceptEnabled());
}

TEST(Connection, FreshConnectionIsIdle) {
  ScopedStackUse stack;
  TIdTCPConnection connection(nullptr);
  EXPECT_FALSE(connection.IsConnected());
  EXPECT_EQ(connection.ReadAvailable(), "");
  EXPECT_EQ(connection.RecvBufferSize(), 32768);
  EXPECT_EQ(connection.SendBufferSize, 32768);
  EXPECT_THROW(connection.WriteText("x"), EIdConnClosedGracefully);
}

}  // namespace
}  // namespace kestro
