// A mapper with a PROXY header: the remote gets the header first, then the
// client's bytes in order, whichever way the connection is served; the
// counts stay the client's bytes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/mapped_port.h"
#include "engine/mapped_port_data.h"
#include "engine/tests/pass_through_intercept.h"
#include "net/conn/intercept.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_header_reader.h"
#include "tests/support/sync.h"

namespace kestro {
namespace {

using testing::Eventually;
using testing::RawClient;
using testing::ScriptedServer;

using testing::PassThroughIntercept;

// Keeps everything that its connections send, as it arrives.
class RecordingRemote {
 public:
  // The script runs on the server's side of a connection and appends to one shared string, so
  // bytes from several connections would land there in order of arrival.
  RecordingRemote()
      : server_([this](int fd) {
          char buffer[65536];
          for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // Both an orderly close (0) and an error such as a reset (-1) end the script.
            if (n <= 0) break;
            // Locked only once bytes are there: holding the mutex across a blocking recv would
            // stall Received().
            std::lock_guard lock(mutex_);
            received_.append(buffer, static_cast<std::size_t>(n));
          }
        }) {}
  int Port() const { return server_.Port(); }
  // Returns a copy made under the lock, so a caller can parse it while more bytes arrive.
  std::string Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::string received_;
  // Declared last, so it is built after and destroyed before the mutex and the string that its
  // script uses.
  ScriptedServer server_;
};

// How the relay serves the connection.
enum class Serving {
  kQuiet,     // the client's bytes are there at once: the peer thread relays
  kLoop,      // the client waits until a relay loop has it, then sends
  kHooked,    // an intercept keeps it on its thread to the end
  kBuffered,  // the first bytes were read into the input buffer before
  kSilent,    // the client sends nothing
};

struct RelayCase {
  // Becomes the end of the test's name, so it must be unique in the suite and hold only characters
  // that gtest allows there.
  const char* name;
  ProxyVersion version;
  Serving serving;
  // Both the mapper's binding and the client's target, and so the address expected on both sides
  // of the header.
  const char* ip;
};

class ProxyHeaderRelay : public ::testing::TestWithParam<RelayCase> {};

// False while the list is still empty, so it can be polled from before the mapper has accepted the
// client.
bool InALoop(TIdMappedPortTCP& mapper) {
  MutexLock lock(mapper.PeerThreads()->Lock());
  const std::vector<ServedConnection*>& listed = mapper.PeerThreads()->Connections();
  return listed.size() == 1 && listed[0]->ServingThread() == nullptr;
}

TEST_P(ProxyHeaderRelay, HeaderFirstThenTheClientsBytesCountedAsTheirs) {
  const RelayCase& c = GetParam();
  const bool v6 = std::string(c.ip) == "::1";
  if (v6 && !testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  RecordingRemote remote;
  // Never destroyed: the connection may end after the test.
  static auto* const intercept = new PassThroughIntercept;
  auto mapper = std::make_unique<TIdMappedPortTCP>(nullptr);
  if (c.serving == Serving::kHooked) mapper->SetIntercept(intercept);
  mapper->MappedHost = "127.0.0.1";
  mapper->MappedPort = remote.Port();
  mapper->ProxyHeader = c.version;
  mapper->Bindings().AddBinding().SetIP(c.ip);
  const std::string early = "early";
  if (c.serving == Serving::kBuffered) {
    mapper->OnConnect = [&early](ServedConnection& connection) {
      TIdTCPConnection& local = connection.Connection();
      // One receive may bring fewer than the five bytes of "early" or many more; the loop only
      // makes sure that the relay starts with client bytes already buffered.
      while (local.BufferedCount() < static_cast<std::int32_t>(early.size())) {
        local.ReceiveIntoBuffer(TIdTCPConnection::OnClosed::kRaise, 20000);
      }
    };
  }
  // The counts start at -1 so that a count never recorded differs from a real 0, which the silent
  // case expects.
  struct Counts {
    std::atomic<bool> ended{false};
    std::atomic<std::int64_t> fromClient{-1};
    std::atomic<std::int64_t> toClient{-1};
  };
  // Shared with the handler, which may run after the test body has returned early on a failed
  // assertion.
  auto counts = std::make_shared<Counts>();
  mapper->OnDisconnect = [counts](ServedConnection& connection) {
    if (const TIdMappedPortTCPData* record = MappedRecordOf(connection)) {
      counts->fromClient = record->FromClient;
      counts->toClient = record->ToClient;
    }
    // Set last: whoever sees it true also sees both counts.
    counts->ended = true;
  };
  mapper->SetActive(true);
  const int mapperPort = mapper->Bindings().BindingAt(0).Port();

  std::string payload;
  // 5 + 1048576 = 1048581 bytes; in the silent case the payload stays empty and the header alone
  // is awaited.
  if (c.serving != Serving::kSilent) payload = early + testing::RandomBytes(1 << 20, 3);
  RawClient client(c.ip, mapperPort);
  ASSERT_TRUE(client.Connected());
  const int clientPort = testing::LocalPortOf(client.Fd());
  if (c.serving == Serving::kLoop) {
    // Must come before the send, or the peer thread could meet the first bytes itself and the loop
    // case would not be tested.
    ASSERT_TRUE(Eventually([&] { return InALoop(*mapper); })) << "never passed to a loop";
  }
  client.Send(payload);
  std::string received;
  std::string why;
  std::optional<testing::ReadProxyHeader> header;
  // A client that leaves ends the relay: it stays until all has come.
  EXPECT_TRUE(Eventually([&] {
    received = remote.Received();
    header = testing::ReadProxyHeaderFrom(received, why);
    // The header is tested first, as its size is read next. The last poll's text and header stay
    // in the outer variables for the checks below.
    return header && received.size() >= header->size + payload.size();
  }));
  client.Reset();
  ASSERT_TRUE(Eventually([&] { return counts->ended.load(); }));
  // Stops here if no header was parsed, since the lines below dereference it.
  ASSERT_TRUE(header) << why;
  EXPECT_EQ(header->version, c.version == ProxyVersion::kV1 ? 1 : 2);
  EXPECT_EQ(header->family, v6 ? "TCP6" : "TCP4");
  EXPECT_EQ(header->sourceIP, c.ip);
  EXPECT_EQ(header->sourcePort, clientPort);
  EXPECT_EQ(header->destinationIP, c.ip);
  EXPECT_EQ(header->destinationPort, mapperPort);
  // Compared as a bool so that a failure does not print a megabyte of random bytes.
  EXPECT_TRUE(received.substr(header->size) == payload)
      << "the client's bytes after the header differ (" << received.size() - header->size
      << " bytes, " << payload.size() << " sent)";
  // Had the header been counted too, this would be too high by header->size.
  EXPECT_EQ(counts->fromClient.load(), static_cast<std::int64_t>(payload.size()));
  // The remote only receives, so nothing flows back.
  EXPECT_EQ(counts->toClient.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    MappedPort, ProxyHeaderRelay,
    ::testing::Values(RelayCase{"V1Quiet", ProxyVersion::kV1, Serving::kQuiet, "127.0.0.1"},
                      RelayCase{"V2Quiet", ProxyVersion::kV2, Serving::kQuiet, "127.0.0.1"},
                      RelayCase{"V1Loop", ProxyVersion::kV1, Serving::kLoop, "127.0.0.1"},
                      RelayCase{"V2Loop", ProxyVersion::kV2, Serving::kLoop, "127.0.0.1"},
                      RelayCase{"V1Hooked", ProxyVersion::kV1, Serving::kHooked, "127.0.0.1"},
                      RelayCase{"V2Hooked", ProxyVersion::kV2, Serving::kHooked, "127.0.0.1"},
                      RelayCase{"V1Buffered", ProxyVersion::kV1, Serving::kBuffered, "127.0.0.1"},
                      RelayCase{"V2Buffered", ProxyVersion::kV2, Serving::kBuffered, "127.0.0.1"},
                      RelayCase{"V1Silent", ProxyVersion::kV1, Serving::kSilent, "127.0.0.1"},
                      RelayCase{"V2Silent", ProxyVersion::kV2, Serving::kSilent, "127.0.0.1"},
                      RelayCase{"V1IPv6", ProxyVersion::kV1, Serving::kQuiet, "::1"},
                      RelayCase{"V2IPv6Loop", ProxyVersion::kV2, Serving::kLoop, "::1"}),
    [](const ::testing::TestParamInfo<RelayCase>& named) { return std::string(named.param.name); });

// Without a header the remote gets the client's bytes alone.
TEST(ProxyHeaderRelayOff, SendsNothingOfItsOwn) {
  RecordingRemote remote;
  auto mapper = std::make_unique<TIdMappedPortTCP>(nullptr);
  mapper->MappedHost = "127.0.0.1";
  mapper->MappedPort = remote.Port();
  mapper->Bindings().AddBinding().SetIP("127.0.0.1");
  mapper->SetActive(true);
  RawClient client(mapper->Bindings().BindingAt(0).Port());
  client.Send("PROXY-less");
  // Ten is the length of "PROXY-less"; waiting for at least that many lets extra bytes in front
  // show up in the comparison below.
  EXPECT_TRUE(Eventually([&] { return remote.Received().size() >= 10; }));
  EXPECT_EQ(remote.Received(), "PROXY-less");
}

}  // namespace
}  // namespace kestro
