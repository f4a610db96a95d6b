/*
 * Drives SockSelect against real loopback sockets and checks what it returns, which entries it
 * leaves in the lists and how it fails. A completed wait cuts the given lists down to their ready
 * entries and returns the number of these over all lists, so a list has to be refilled before it
 * is used again. Many of the waits that might never end run through Bounded on a second thread. In
 * the wake-up tests the waiting thread calls Mark just before SockSelect, and a helper thread acts
 * once WaitUntilBlockedIn reports it blocked.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "net/stack/error_numbers.h"
#include "net/stack/exceptions.h"
#include "net/stack/socket_list.h"
#include "net/stack/stack.h"
#include "net/stack/tests/loopback.h"
#include "tests/support/blocked_thread.h"

namespace kestro {
namespace {

using testing::StackTest;

// Listening sockets with nobody connecting are never ready in any list,
// which makes them the quiet entries of these tests.
std::vector<std::unique_ptr<TIdSocketHandle>> QuietListeners(int count) {
  std::vector<std::unique_ptr<TIdSocketHandle>> listeners;
  for (int i = 0; i < count; ++i) listeners.push_back(testing::MakeListener());
  return listeners;
}

std::vector<TIdSocket> Sockets(const TIdSocketList& list) {
  std::vector<TIdSocket> sockets;
  for (int i = 0; i < list.Count(); ++i) sockets.push_back(list.At(i));
  return sockets;
}

// Connects to `listener` without accepting, and waits until the listener
// has the connection ready: the listener is readable from then on.
std::unique_ptr<TIdSocketHandle> Knock(TIdSocketHandle& listener) {
  // The caller must keep the returned client, since dropping it would close the connection under
  // test. The wait uses a list of its own, so the caller's lists are untouched, and it relies on
  // the stack being held already because GlobalStack() is used directly.
  auto client = std::make_unique<TIdSocketHandle>();
  client->OpenSocket();
  client->SetRemote("127.0.0.1", listener.Port());
  EXPECT_EQ(client->ConnectToRemote(kAddressFamilyInet), 0);
  TIdSocketList alone;
  alone.Add(listener);
  EXPECT_EQ(testing::Bounded(
                "knock",
                [&] { return GlobalStack()->SockSelect(&alone, nullptr, nullptr, InfiniteWait); }),
            1);
  return client;
}

using SockSelect = StackTest;

TEST_F(SockSelect, SixtyFourEntriesWaitNormally) {
  auto listeners = QuietListeners(kMaxSocketSetSize);
  TIdSocketList read;
  for (auto& listener : listeners) read.Add(*listener);
  // Entry 37 is neither first nor last, so the result shows that a full list is searched and
  // reduced to one entry.
  auto knock = Knock(*listeners[37]);
  EXPECT_EQ(
      testing::Bounded("select",
                       [&] { return Stack().SockSelect(&read, nullptr, nullptr, InfiniteWait); }),
      1);
  EXPECT_EQ(Sockets(read), std::vector<TIdSocket>{listeners[37]->SocketHandle()});
  EXPECT_TRUE(read.Contains(*listeners[37]));
}

TEST_F(SockSelect, SixtyFiveEntriesRaiseBeforeWaitingAndChangeNoList) {
  auto listeners = QuietListeners(kMaxSocketSetSize + 1);
  auto readyListener = testing::MakeListener();
  auto knock = Knock(*readyListener);
  for (int oversized = 0; oversized < 3; ++oversized) {
    SCOPED_TRACE(oversized);
    TIdSocketList lists[3];
    for (auto& list : lists) {
      list.Add(*readyListener);  // ready: any wait would drop the others
      list.Add(*listeners[0]);
    }
    // Two entries are in the list already and this adds indexes 2 to 64, which is 63 more, giving
    // 65 for a limit of 64. Index 1 stays unused.
    for (int i = 2; i <= kMaxSocketSetSize; ++i) lists[oversized].Add(*listeners[i]);
    std::vector<TIdSocket> before[3];
    for (int i = 0; i < 3; ++i) before[i] = Sockets(lists[i]);
    ASSERT_EQ(lists[oversized].Count(), kMaxSocketSetSize + 1);
    try {
      // InfiniteWait: had it waited with only quiet entries it would hang.
      Stack().SockSelect(&lists[0], &lists[1], &lists[2], InfiniteWait);
      ADD_FAILURE() << "did not raise";
    } catch (const EIdStackSetSizeExceeded& e) {
      EXPECT_EQ(e.Message(), "Set Size Exceeded.");
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Sockets(lists[i]), before[i]) << "list " << i;
  }
}

TEST_F(SockSelect, TimeOutsEmptyEveryGivenList) {
  auto listeners = QuietListeners(3);
  const int timeouts[] = {0, 1500};
  // A poll and a real wait must end alike. The lists are built anew in each pass because a wait
  // empties them, and one listener sits in both the read and the write list, which is allowed.
  for (int timeout : timeouts) {
    SCOPED_TRACE(timeout);
    TIdSocketList read;
    TIdSocketList write;
    TIdSocketList except;
    read.Add(*listeners[0]);
    read.Add(*listeners[1]);
    write.Add(*listeners[1]);
    except.Add(*listeners[2]);
    EXPECT_EQ(Stack().SockSelect(&read, &write, &except, timeout), 0);
    EXPECT_EQ(read.Count(), 0);
    EXPECT_EQ(write.Count(), 0);
    EXPECT_EQ(except.Count(), 0);
  }
}

TEST_F(SockSelect, InfiniteWaitEndsWhenDataArrives) {
  auto listener = testing::MakeListener();
  testing::ConnectedPair pair = testing::Connect(*listener);
  testing::BlockingThread waiter;
  std::thread sender([&] {
    // Data that is there before the wait begins proves nothing of a wake-up.
    EXPECT_TRUE(waiter.WaitUntilBlockedIn(testing::kWaitCalls)) << "the wait never blocked";
    pair.client->Transmit("x", 1, 0);
  });
  TIdSocketList read;
  read.Add(*pair.server);
  EXPECT_EQ(testing::Bounded("select",
                             [&] {
                               // Bounded runs this lambda on a thread of its own, so Mark has to
                               // be called in here; called outside, it would mark the test's
                               // thread, which is not the one that waits in SockSelect.
                               waiter.Mark();
                               return Stack().SockSelect(&read, nullptr, nullptr, InfiniteWait);
                             }),
            1);
  // The sender uses waiter and pair by reference, so it must end before they go out of scope;
  // destroying a thread that is still joinable would end the program.
  sender.join();
  EXPECT_EQ(Sockets(read), std::vector<TIdSocket>{pair.server->SocketHandle()});
}

TEST_F(SockSelect, KeepsTheReadyEntriesInListOrder) {
  auto listeners = QuietListeners(5);
  auto knock1 = Knock(*listeners[1]);
  auto knock3 = Knock(*listeners[3]);
  auto listener = testing::MakeListener();
  testing::ConnectedPair pair = testing::Connect(*listener);

  TIdSocketList read;
  TIdSocketList write;
  // Filled backwards, as 4, 3, 2, 1, 0, with 1 and 3 ready: the result must be 3, 1, which is the
  // list's order and not the order in which the clients connected.
  for (int i = 4; i >= 0; --i) read.Add(*listeners[static_cast<std::size_t>(i)]);
  write.Add(*listeners[0]);
  write.Add(*pair.client);  // a connected socket can be written at once
  EXPECT_EQ(Stack().SockSelect(&read, &write, nullptr, 0), 3);
  EXPECT_EQ(Sockets(read),
            (std::vector<TIdSocket>{listeners[3]->SocketHandle(), listeners[1]->SocketHandle()}));
  EXPECT_EQ(Sockets(write), std::vector<TIdSocket>{pair.client->SocketHandle()});
}

TEST_F(SockSelect, ClosedAndResetConnectionsReadAsReadable) {
  auto listener = testing::MakeListener();
  testing::ConnectedPair closed = testing::Connect(*listener);
  testing::ConnectedPair quiet = testing::Connect(*listener);
  closed.client->Close(true);

  // A bare socket closed with unread data resets its connection.
  const TIdSocket resetting = Stack().NewSocket(kSocketTypeStream, 0);
  ASSERT_EQ(Stack().SockConnect(resetting, kAddressFamilyInet, "127.0.0.1", listener->Port()), 0);
  TIdSocketHandle reset;
  reset.AcceptFrom(*listener);
  ASSERT_EQ(reset.Transmit("unread", 6, 0), 6);
  TIdSocketList unread;
  unread.Add(resetting);
  // The six bytes must have arrived before the close, or there would be no unread data and the
  // close could be an ordinary one.
  ASSERT_EQ(Stack().SockSelect(&unread, nullptr, nullptr, InfiniteWait), 1);
  ASSERT_EQ(Stack().SockClose(resetting), 0);

  for (TIdSocketHandle* ended : {closed.server.get(), &reset}) {
    TIdSocketList read;
    read.Add(*quiet.server);
    read.Add(*ended);
    EXPECT_EQ(Stack().SockSelect(&read, nullptr, nullptr, InfiniteWait), 1);
    EXPECT_EQ(Sockets(read), std::vector<TIdSocket>{ended->SocketHandle()});
  }
  char buffer[16];
  // Readable covers both endings, and Receive tells them apart: 0 for an orderly close,
  // kSocketError for a reset. The error number is read straight after the failing call, before
  // another call can change it.
  EXPECT_EQ(closed.server->Receive(buffer, sizeof buffer, 0), 0);
  EXPECT_EQ(reset.Receive(buffer, sizeof buffer, 0), kSocketError);
  EXPECT_EQ(Stack().LastErrorNumber(), kErrConnReset);
}

TEST_F(SockSelect, AHandleWithoutSocketIsReadyAtOnce) {
  auto listener = testing::MakeListener();
  TIdSocketHandle gone;
  TIdSocketList read;
  read.Add(*listener);
  read.Add(gone);
  EXPECT_EQ(
      testing::Bounded("select",
                       [&] { return Stack().SockSelect(&read, nullptr, nullptr, InfiniteWait); }),
      1);
  ASSERT_EQ(read.Count(), 1);
  EXPECT_TRUE(read.Contains(gone));
  EXPECT_EQ(read.At(0), kInvalidSocket);
}

// The server's deactivation closes listening handles while the listener
// thread waits on them, and the mapper closes connections its relay waits
// on: the wait must end at once, with the closed socket ready.
TEST_F(SockSelect, CloseFromAnotherThreadEndsTheWait) {
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "listening" : "connected");
    auto listener = testing::MakeListener();
    testing::ConnectedPair pair = testing::Connect(*listener);
    // The accepted connection has left the listener's queue, so in both passes the target is quiet
    // until it is closed.
    TIdSocketHandle& target = kind == 0 ? *listener : *pair.server;
    TIdSocketList read;
    read.Add(target);
    testing::BlockingThread waiter;
    std::thread closer([&] {
      EXPECT_TRUE(waiter.WaitUntilBlockedIn(testing::kWaitCalls)) << "the wait never blocked";
      target.Close(false);
    });
    EXPECT_EQ(testing::Bounded("select",
                               [&] {
                                 waiter.Mark();
                                 return Stack().SockSelect(&read, nullptr, nullptr, InfiniteWait);
                               }),
              1);
    closer.join();
    EXPECT_TRUE(read.Contains(target));
  }
}

TEST_F(SockSelect, DescriptorsAbove1024) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr int kHigh[] = {1500, 2000};
  // The soft limit is one above the highest usable descriptor, so 2000 needs at least 2001. An
  // unprivileged process may raise it as far as the hard limit.
  if (limit.rlim_cur <= 2000) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 2000) {
      GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
    }
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  auto listener = testing::MakeListener();
  testing::ConnectedPair pair = testing::Connect(*listener);
  // The same sockets under numbers select() could not take.
  ASSERT_EQ(::dup2(listener->SocketHandle(), kHigh[0]), kHigh[0]);
  ASSERT_EQ(::dup2(pair.server->SocketHandle(), kHigh[1]), kHigh[1]);

  TIdSocketList read;
  read.Add(kHigh[0]);
  read.Add(kHigh[1]);
  // The connection was accepted and no data was sent, so neither entry is ready; the poll empties
  // the list, which is why both are added again.
  EXPECT_EQ(Stack().SockSelect(&read, nullptr, nullptr, 0), 0);

  read.Add(kHigh[0]);
  read.Add(kHigh[1]);
  testing::BlockingThread waiter;
  std::thread sender([&] {
    EXPECT_TRUE(waiter.WaitUntilBlockedIn(testing::kWaitCalls)) << "the wait never blocked";
    pair.client->Transmit("x", 1, 0);
  });
  EXPECT_EQ(testing::Bounded("select",
                             [&] {
                               waiter.Mark();
                               return Stack().SockSelect(&read, nullptr, nullptr, InfiniteWait);
                             }),
            1);
  sender.join();
  EXPECT_EQ(Sockets(read), std::vector<TIdSocket>{kHigh[1]});

  // The knock goes to the original listener, but its duplicate shares the same open socket and
  // turns readable with it. The byte sent before was never received, so the other entry is ready
  // too and the count is 2.
  auto knock = Knock(*listener);
  read.Clear();
  read.Add(kHigh[0]);
  read.Add(kHigh[1]);
  EXPECT_EQ(Stack().SockSelect(&read, nullptr, nullptr, 0), 2);
  EXPECT_EQ(Sockets(read), (std::vector<TIdSocket>{kHigh[0], kHigh[1]}));
  ::close(kHigh[0]);
  ::close(kHigh[1]);
}

TEST_F(SockSelect, NothingToWaitForFailsAtOnce) {
  TIdSocketList empty;
  EXPECT_EQ(testing::Bounded(
                "select",
                [&] {
                  const int result = Stack().SockSelect(&empty, nullptr, nullptr, InfiniteWait);
                  return result == kSocketError && Stack().LastErrorNumber() == kErrInvalid;
                }),
            true);
  // Three null lists count as nothing to wait for, just like an empty one, even with a time-out of
  // 0.
  EXPECT_EQ(Stack().SockSelect(nullptr, nullptr, nullptr, 0), kSocketError);
  EXPECT_EQ(Stack().LastErrorNumber(), kErrInvalid);
}

TEST_F(SockSelect, ANegativeTimeOutOtherThanInfiniteWaitFails) {
  auto listener = testing::MakeListener();
  TIdSocketList read;
  read.Add(*listener);
  EXPECT_EQ(Stack().SockSelect(&read, nullptr, nullptr, -1), kSocketError);
  EXPECT_EQ(Stack().LastErrorNumber(), kErrInvalid);
  // This failure does empty the list, unlike the one for too many entries, which leaves the lists
  // as they were.
  EXPECT_EQ(read.Count(), 0);
}

TEST(SocketList, AddAndContains) {
  // Needed because this is a plain TEST without the fixture, and MakeListener opens a socket.
  ScopedStackUse use;
  auto listener = testing::MakeListener();
  TIdSocketHandle closed;
  TIdSocketList list;
  list.Add(*listener);
  list.Add(closed);
  list.Add(1234);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.At(0), listener->SocketHandle());
  EXPECT_EQ(list.At(1), kInvalidSocket);
  EXPECT_EQ(list.At(2), 1234);
  EXPECT_TRUE(list.Contains(*listener));
  EXPECT_TRUE(list.Contains(closed));
  EXPECT_TRUE(list.Contains(1234));
  EXPECT_FALSE(list.Contains(4321));
  // Like closed, this handle has no socket; comparing by value would find kInvalidSocket at index
  // 1 and report a match.
  TIdSocketHandle other;
  EXPECT_FALSE(list.Contains(other));  // identity, not the socket value
  // The entry keeps the descriptor open after its handle closed.
  const TIdSocket socket = listener->SocketHandle();
  // The number is saved before the close because the handle gives up its socket here. As long as
  // the entry holds the descriptor, the system cannot give its number to a new socket; Clear lets
  // go of it.
  listener->Close(true);
  EXPECT_TRUE(testing::IsOpen(socket));
  list.Clear();
  EXPECT_FALSE(testing::IsOpen(socket));
}

}  // namespace
}  // namespace kestro
