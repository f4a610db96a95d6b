#pragma once
// Test helpers for the socket layer: the stack held for a fixture's
// lifetime, listeners and connected pairs on 127.0.0.1 at ports the system
// picks (so tests never collide), and a bound on calls that could hang.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "net/stack/global_stack.h"
#include "net/stack/socket_handle.h"

namespace kestro::testing {

// Long enough for a loaded CI machine under a sanitizer; only ever reached
// when something hangs.
constexpr std::chrono::seconds kHangLimit{60};

class StackTest : public ::testing::Test {
 protected:
  TIdStack& Stack() { return *GlobalStack(); }

 private:
  ScopedStackUse use_;
};

// A listening handle at `ip` (empty: all local addresses) and a port the
// system picks.
inline std::unique_ptr<TIdSocketHandle> MakeListener(const std::string& ip = "127.0.0.1") {
  auto listener = std::make_unique<TIdSocketHandle>();
  listener->OpenSocket();
  listener->SetIP(ip);
  listener->SetPort(0);
  listener->BindLocal();
  listener->StartListening(16);
  return listener;
}

struct ConnectedPair {
  std::unique_ptr<TIdSocketHandle> client;
  std::unique_ptr<TIdSocketHandle> server;
};

// A client connected to `listener` and the accepted server side. Only for
// listeners nobody else connects to, so the accepted one is the client's.
inline ConnectedPair Connect(TIdSocketHandle& listener) {
  ConnectedPair pair{std::make_unique<TIdSocketHandle>(), std::make_unique<TIdSocketHandle>()};
  pair.client->OpenSocket();
  pair.client->SetRemote("127.0.0.1", listener.Port());
  EXPECT_EQ(pair.client->ConnectToRemote(kAddressFamilyInet), 0);
  pair.server->AcceptFrom(listener);
  return pair;
}

// Runs `call` on its own thread and returns its result. A call still
// running after kHangLimit is a hang: the test binary cannot take the
// thread back, so it stops with a message.
template <typename Call>
auto Bounded(const char* what, Call call) -> decltype(call()) {
  std::packaged_task<decltype(call())()> task(std::move(call));
  auto result = task.get_future();
  std::thread runner(std::move(task));
  if (result.wait_for(kHangLimit) != std::future_status::ready) {
    std::fprintf(stderr, "HANG: %s did not return\n", what);
    std::abort();
  }
  runner.join();
  return result.get();
}

inline bool CloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

inline bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

}  // namespace kestro::testing
