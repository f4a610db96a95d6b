// The client over IPv6, and a name's addresses tried in turn. The names
// here are answered by a stack of the test's own, so nothing is looked up.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/conn/tcp_client.h"
#include "net/conn/tests/loopback.h"
#include "net/stack/error_numbers.h"
#include "net/stack/exceptions.h"
#include "net/stack/stack_bsd.h"
#include "tests/support/peers.h"
#include "tests/support/stack_kind.h"

namespace kestro {
namespace {

using testing::EventLog;

constexpr const char* kDualName = "dual.kestro.test";

// Before the connect to 127.0.0.1 fails, the test may act (close the
// client from "another thread", as a server ending its peers does).
std::function<void()> g_beforeIPv4Connect;

// Answers kDualName with 127.0.0.1 and ::1, in that order.
class DualNameStack : public TIdStackBsd {
 public:
  std::vector<std::string> HostAddresses(const std::string& host) override {
    if (host == kDualName) return {"127.0.0.1", "::1"};
    return TIdStackBsd::HostAddresses(host);
  }
  int SockConnect(TIdSocket socket, int family, const std::string& ip, int port) override {
    if (ip == "127.0.0.1" && g_beforeIPv4Connect) g_beforeIPv4Connect();
    return TIdStackBsd::SockConnect(socket, family, ip, port);
  }
};

// A listener on ::1; nothing listens on 127.0.0.1 at its port. The port is
// reserved for this process, so that it stays free on 127.0.0.1, and on ::1
// once the listener has gone, while other tests bind loopback ports.
class IPv6Listener {
 public:
  IPv6Listener() {
    handle_.SetIP("::1");
    handle_.SetPort(testing::UnusedPort());
    handle_.OpenSocket();
    handle_.BindLocal();
    handle_.StartListening(16);
    handle_.SetNonBlocking();
  }
  int Port() const { return handle_.Port(); }
  // Whether a connection waits: a try that reached it.
  bool Reached() { return handle_.WaitReadable(0); }
  std::unique_ptr<TIdTCPConnection> Accept() {
    auto connection = std::make_unique<TIdTCPConnection>(nullptr);
    connection->Binding().AcceptFrom(handle_);
    return connection;
  }

 private:
  ScopedStackUse stack_;
  TIdSocketHandle handle_;
};

class ClientIPv6 : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      listener_ = std::make_unique<IPv6Listener>();
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
  }
  void TearDown() override { g_beforeIPv4Connect = nullptr; }

  testing::ScopedStackKind<DualNameStack> kind_;  // before any stack exists
  std::unique_ptr<IPv6Listener> listener_;
};

TEST_F(ClientIPv6, AnIPv6AddressConnectsWithoutResolving) {
  TIdTCPClient client(nullptr);
  EventLog log;
  log.Attach(client);
  client.Host = "::1";
  client.Port = listener_->Port();
  client.ConnectToHost();
  EXPECT_EQ(log.statuses, (std::vector<std::pair<TIdStatus, std::string>>{
                              {TIdStatus::stConnecting, "Connecting to ::1."},
                              {TIdStatus::stConnected, "Connected."}}));
  EXPECT_EQ(client.Binding().Family(), kAddressFamilyInet6);
  EXPECT_EQ(client.Binding().RemoteIP(), "::1");
  EXPECT_EQ(client.Binding().IP(), "::1");
  auto accepted = listener_->Accept();
  EXPECT_EQ(accepted->Binding().RemotePort(), client.Binding().Port());
  client.WriteText("over six");
  char got[8] = {};
  accepted->ReadExactly(got, sizeof got);
  EXPECT_EQ(std::string(got, sizeof got), "over six");
}

// An IPv4 address written in IPv6 goes out over IPv6 and reaches IPv4.
TEST_F(ClientIPv6, AnIPv4MappedAddressReachesTheIPv4Listener) {
  testing::Listener listener;
  TIdTCPClient client(nullptr);
  client.Host = "::ffff:127.0.0.1";
  client.Port = listener.Port();
  client.ConnectToHost();
  EXPECT_EQ(client.Binding().Family(), kAddressFamilyInet6);
  auto accepted = listener.Accept();
  EXPECT_EQ(accepted->Binding().RemotePort(), client.Binding().Port());
}

TEST_F(ClientIPv6, ANamesAddressesAreTriedInTurnIPv4First) {
  TIdTCPClient client(nullptr);
  EventLog log;
  log.Attach(client);
  client.Host = kDualName;
  client.Port = listener_->Port();
  client.UseNagle = false;  // set on every socket tried
  client.ConnectToHost();
  EXPECT_EQ(log.statuses, (std::vector<std::pair<TIdStatus, std::string>>{
                              {TIdStatus::stResolving, "Resolving hostname dual.kestro.test."},
                              {TIdStatus::stConnecting, "Connecting to 127.0.0.1."},
                              {TIdStatus::stConnecting, "Connecting to ::1."},
                              {TIdStatus::stConnected, "Connected."}}));
  EXPECT_EQ(log.disconnected, 0) << "a failed try is no disconnection";
  EXPECT_EQ(client.Binding().RemoteIP(), "::1");
  EXPECT_TRUE(client.IsConnected());
  EXPECT_TRUE(listener_->Reached());
}

// Each failure ends the connect at once with the error that a name with
// one address would have given.
TEST_F(ClientIPv6, WhenNoAddressConnectsTheFirstFailureIsRaised) {
  struct Case {
    const char* what;
    std::function<void(TIdTCPClient&, TIdSocketHandle& gone)> prepare;
    int number;
    bool triesIPv6;
  };
  const Case cases[] = {
      {"both refuse",
       [this](TIdTCPClient& client, TIdSocketHandle&) {
         client.Port = listener_->Port();
         listener_.reset();  // now nothing listens on either address
       },
       kErrConnRefused, true},
      {"the client it was made for has gone",
       [](TIdTCPClient& client, TIdSocketHandle& gone) { client.ConnectWatch = &gone; },
       kErrConnAborted, false},
      {"closed from another thread between two tries",
       [](TIdTCPClient& client, TIdSocketHandle&) {
         g_beforeIPv4Connect = [&client] { client.CloseAndNotify(); };
       },
       kErrConnAborted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!listener_) listener_ = std::make_unique<IPv6Listener>();
    TIdTCPClient client(nullptr);
    EventLog log;
    log.Attach(client);
    client.Host = kDualName;
    client.Port = listener_->Port();
    TIdSocketHandle gone;  // holds no socket: its client has left
    c.prepare(client, gone);
    try {
      client.ConnectToHost();
      ADD_FAILURE() << "connected";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.ErrorNumber(), c.number);
    }
    g_beforeIPv4Connect = nullptr;
    EXPECT_FALSE(client.Binding().Allocated());
    EXPECT_EQ(log.disconnected, 1);
    const std::vector<TIdStatus> kinds = log.Kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), TIdStatus::stConnecting), c.triesIPv6 ? 2 : 1);
    if (listener_) {
      EXPECT_FALSE(listener_->Reached()) << "no try after the connect was given up";
    }
  }
}

}  // namespace
}  // namespace kestro
