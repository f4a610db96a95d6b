// One run of the fault scenario: the real engine relays a fixed script of
// connections between loopback peers while the fault plan fails one call.
//
//   fault_scenario --count                    a clean run; prints
//                                             "count NAME N ERROR..."
//   fault_scenario --fail NAME INDEX [ERROR]  the INDEXth call of NAME fails,
//                                             with ERROR or its first error
//
// Exit status 0 when the run kept every promise (see Oracle), 1 when it
// broke one; a crash or a sanitizer report ends it otherwise. The peers use
// plain sockets and threads of their own, so only the engine's calls count.

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/datagram_mappings.h"
#include "engine/mapped_port.h"
#include "engine/mapping_controller.h"
#include "platform/fault_plan.h"
#include "tests/faults/scenario_peers.h"
#include "tests/support/peers.h"

namespace kestro::faults {
namespace {

using testing::RawClient;

MappingEntry Row(int localPort, const std::string& remoteHost, int remotePort) {
  return MappingEntry{std::to_string(localPort), {"", std::to_string(remotePort), remoteHost}};
}

// What one scripted connection got back.
enum class Delivery { Exact, EndedEarly, Wrong, Stalled };

const char* TextOf(Delivery delivery) {
  switch (delivery) {
    case Delivery::Exact:
      return "exact";
    case Delivery::EndedEarly:
      return "ended early";
    case Delivery::Wrong:
      return "WRONG BYTES";
    case Delivery::Stalled:
      return "STALLED";
  }
  return "?";
}

// `got` against `expected`: all of it, or a prefix of it from a connection
// that then ended.
Delivery Judge(RawClient& client, const std::string& got, const std::string& expected) {
  if (got == expected) return Delivery::Exact;
  if (expected.compare(0, got.size(), got) != 0) return Delivery::Wrong;
  std::string rest;
  if (client.Connected() && !client.ReadUntilClosed(&rest)) return Delivery::Stalled;
  if (!rest.empty()) return Delivery::Wrong;  // bytes after a gap
  return Delivery::EndedEarly;
}

// Sends all of `bytes`; false when the connection was ended (closed or
// reset) first, which the relay may do after a fault.
bool Sent(RawClient& client, const std::string& bytes) {
  try {
    client.Send(bytes);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

Delivery EchoOnce(int port, const std::string& bytes, const char* ip = "127.0.0.1") {
  RawClient client(ip, port, kReceiveBoundMs);
  if (!client.Connected()) return Delivery::EndedEarly;
  if (!Sent(client, bytes)) return Delivery::EndedEarly;
  return Judge(client, client.Receive(bytes.size()), bytes);
}

// Bulk both ways at once: large enough that the relay leaves copying for
// splicing in each direction.
Delivery Bulk(int port) {
  const std::string bytes = testing::RandomBytes(2 << 20, 7);
  RawClient client(port, kReceiveBoundMs);
  if (!client.Connected()) return Delivery::EndedEarly;
  std::thread sender([&] { Sent(client, bytes); });
  const std::string got = client.Receive(bytes.size());
  // A relay that ended early leaves the sender to its send time-out.
  ::shutdown(client.Fd(), SHUT_RDWR);
  sender.join();
  if (got == bytes) return Delivery::Exact;
  return bytes.compare(0, got.size(), got) == 0 ? Delivery::EndedEarly : Delivery::Wrong;
}

// One urgent byte among ordinary ones. The relay passes it in line; the
// echo, reading without SO_OOBINLINE, returns the text with or without it.
Delivery Urgent(int port) {
  RawClient client(port, kReceiveBoundMs);
  if (!client.Connected()) return Delivery::EndedEarly;
  if (!Sent(client, "ab")) return Delivery::EndedEarly;
  if (::send(client.Fd(), "!", 1, MSG_OOB | MSG_NOSIGNAL) != 1) return Delivery::EndedEarly;
  if (!Sent(client, "cd")) return Delivery::EndedEarly;
  std::string got = client.Receive(4);
  if (got == "ab!c") got += client.Receive(1);
  if (got == "abcd" || got == "ab!cd") return Delivery::Exact;
  const bool prefix = std::string("ab!cd").compare(0, got.size(), got) == 0 ||
                      std::string("abcd").compare(0, got.size(), got) == 0;
  if (!prefix) return Delivery::Wrong;
  return client.ReadUntilClosed() ? Delivery::EndedEarly : Delivery::Stalled;
}

// The client stops sending. The relay ends a connection at its first end of
// data, so the echo's answer may or may not come back first: any prefix of
// it, then the end, is the promised outcome.
Delivery HalfClose(int port) {
  RawClient client(port, kReceiveBoundMs);
  if (!client.Connected()) return Delivery::EndedEarly;
  if (!Sent(client, "half")) return Delivery::EndedEarly;
  client.ShutdownSend();
  std::string got;
  if (!client.ReadUntilClosed(&got)) return Delivery::Stalled;
  return std::string("half").compare(0, got.size(), got) == 0 ? Delivery::Exact : Delivery::Wrong;
}

Delivery ClientResets(int port) {
  RawClient client(port, kReceiveBoundMs);
  if (!client.Connected()) return Delivery::EndedEarly;
  if (!Sent(client, std::string(4096, 'r'))) return Delivery::EndedEarly;
  client.Reset();
  return Delivery::Exact;
}

// The remote answers, then resets.
Delivery ServerResets(int port) {
  RawClient client(port, kReceiveBoundMs);
  if (!client.Connected()) return Delivery::EndedEarly;
  if (!Sent(client, kResetTrigger)) return Delivery::EndedEarly;
  std::string got;
  if (!client.ReadUntilClosed(&got)) return Delivery::Stalled;
  if (got == kResetAnswer) return Delivery::Exact;
  return std::string(kResetAnswer).compare(0, got.size(), got) == 0 ? Delivery::EndedEarly
                                                                    : Delivery::Wrong;
}

// Nothing listens at the remote: the client is let go, with no bytes.
Delivery Refused(int port) {
  RawClient client(port, kReceiveBoundMs);
  if (!client.Connected()) return Delivery::EndedEarly;
  std::string got;
  if (!client.ReadUntilClosed(&got)) return Delivery::Stalled;
  return got.empty() ? Delivery::Exact : Delivery::Wrong;
}

// The remote echoes the PROXY v1 header ahead of the client's bytes.
Delivery ProxiedEcho(int port) {
  RawClient client(port, kReceiveBoundMs);
  if (!client.Connected()) return Delivery::EndedEarly;
  const std::optional<std::string> header = BuildProxyHeader(
      ProxyVersion::kV1, {"127.0.0.1", testing::LocalPortOf(client.Fd()), "127.0.0.1", port});
  if (!header || !Sent(client, "after the header")) return Delivery::EndedEarly;
  const std::string expected = *header + "after the header";
  return Judge(client, client.Receive(expected.size()), expected);
}

// A datagram there and back through the UDP mapping. UDP may lose it
// after a fault; a wrong datagram is never fine.
Delivery DatagramEcho(int port) {
  const testing::UdpPeer client("127.0.0.1");
  client.SendTo("127.0.0.1", port, "a datagram");
  const auto got = client.Receive(std::chrono::milliseconds(kReceiveBoundMs));
  if (!got) return Delivery::EndedEarly;
  return got->bytes == "a datagram" ? Delivery::Exact : Delivery::Wrong;
}

struct Oracle {
  // A connection may end early only once the planned fault has fired, and
  // only outside a phase that no fault may touch: every step that ran
  // before it is exact, so a relay that cuts transfers short fails a clean
  // run and the steps ahead of the fault.
  bool strict = false;  // no fault may touch this phase: everything exact
  int broken = 0;

  void Check(const char* step, Delivery delivery) {
    const bool mayEndEarly = !strict && Fired();
    const bool fine =
        delivery == Delivery::Exact || (mayEndEarly && delivery == Delivery::EndedEarly);
    std::printf("  %-28s %s\n", step, TextOf(delivery));
    if (!fine) {
      std::printf("BROKEN: %s: %s\n", step, TextOf(delivery));
      ++broken;
    }
  }
  void Require(bool condition, const std::string& what) {
    if (condition) return;
    std::printf("BROKEN: %s\n", what.c_str());
    ++broken;
  }
};

enum class Planning { Clean, OneFault };

class Scenario {
 public:
  Scenario(const Ports& ports, Oracle& oracle, Planning planning)
      : oracle_(oracle),
        planned_(planning == Planning::OneFault),
        portKept_(ports.kept),
        portChanged_(ports.changed),
        portRemoved_(ports.removed),
        portResets_(ports.resets),
        portRefused_(ports.refused),
        rangeFirst_(ports.rangeFirst),
        portProxied_(ports.proxied),
        portDatagrams_(ports.datagrams) {
    table_.Rows = {Row(portKept_, "127.0.0.1", peers_.echoKept->Port()),
                   Row(portChanged_, "127.0.0.1", peers_.echoChanged->Port()),
                   Row(portRemoved_, "127.0.0.1", peers_.echoRemoved->Port()),
                   Row(portResets_, "127.0.0.1", peers_.resetter->Port()),
                   Row(portRefused_, "127.0.0.1", ports.refusedRemote),
                   Row(portProxied_, "127.0.0.1", peers_.echoProxied->Port()),
                   Row(portDatagrams_, "127.0.0.1", peers_.echoDatagrams->Port())};
    setup_ = [this](TIdMappedPortTCP& mapper) {
      if (mapper.DefaultPort() == portProxied_) mapper.ProxyHeader = ProxyVersion::kV1;
    };
    datagrams_.relaysUdp = [this](int port) { return port == portDatagrams_; };
    // A range port relays to the same port of its host and listens on
    // every local address itself, so a host of this machine would loop and
    // is refused: a documentation address, never connected to. Its mappers
    // start, reload and stop, and carry no connection.
    const std::string first = std::to_string(ports.rangeFirst);
    table_.Range = {true, first, std::to_string(ports.rangeFirst + kRangePorts - 1), "192.0.2.1"};
  }

  void Run() {
    Apply("start");
    Traffic();
    // Keeps the first row, points the second elsewhere (through the
    // address lookup), drops the third.
    table_.Rows[1] = Row(portChanged_, kLoopbackByLookup, peers_.echoChangedTo->Port());
    table_.Rows.erase(table_.Rows.begin() + 2);
    Apply("reload");
    // The program goes on: the next reload starts again what a fault
    // failed, and every mapping relays a fresh connection. A fault still
    // to come may fall in here, so the phase is repeated until it ran
    // with the fault behind it.
    for (int round = 0; round < 2; ++round) {
      oracle_.strict = !planned_ || Fired();
      std::printf("recovery (%s)\n", oracle_.strict ? "strict" : "a fault may still come");
      const ApplyResult result = Apply("reload again");
      Fresh();
      if (!oracle_.strict) continue;
      oracle_.Require(result.failed == 0, "a mapping still fails after the fault");
      break;
    }
    TearDownMappings(owner_);
    TearDownDatagramMappings(owner_);
  }

 private:
  ApplyResult Apply(const char* step) {
    const std::size_t before = messages_.shown.size();
    ApplyResult result = ApplyMappings(table_, owner_, messages_, setup_,
                                       [this](int port) { return port != portDatagrams_; });
    result += ApplyDatagramMappings(table_, owner_, messages_, datagrams_);
    std::printf("%s: active %d, failed %d, messages %zu\n", step, result.active, result.failed,
                messages_.shown.size() - before);
    for (std::size_t i = before; i < messages_.shown.size(); ++i) {
      const std::string& text = messages_.shown[i];
      std::printf("  message: %s\n", text.c_str());
      oracle_.Require(IsFailureMessage(text), "not a failure's message: " + text);
    }
    // Range ports fail silently; every row that failed says why, once.
    const int shown = static_cast<int>(messages_.shown.size() - before);
    oracle_.Require(shown == FailedRows(), "failed rows and their messages differ in number");
    if (!Fired()) oracle_.Require(result.failed == 0 && shown == 0, "a failure with no fault");
    return result;
  }

  // Mappers of rows (not of range ports) that are not listening.
  int FailedRows() {
    int failed = 0;
    for (Component* component : owner_.Components()) {
      const auto* mapper = dynamic_cast<TIdMappedPortTCP*>(component);
      if (mapper == nullptr || component->Tag() != MapperTag) continue;
      const int port = mapper->DefaultPort();
      const bool inRange = port >= rangeFirst_ && port < rangeFirst_ + kRangePorts;
      if (!inRange && !mapper->Active()) ++failed;
    }
    // A UDP mapper that fails is not kept: the wanted one missing failed.
    bool datagramsActive = false;
    for (Component* component : owner_.Components()) {
      const auto* mapper = dynamic_cast<DatagramMapper*>(component);
      if (mapper != nullptr && mapper->Active()) datagramsActive = true;
    }
    if (!datagramsActive) ++failed;
    return failed;
  }

  void Traffic() {
    std::printf("traffic\n");
    oracle_.Check("early data", EchoOnce(portKept_, "early bytes during the connect"));
    oracle_.Check("bulk both ways", Bulk(portKept_));
    oracle_.Check("urgent byte", Urgent(portKept_));
    oracle_.Check("half-close", HalfClose(portChanged_));
    oracle_.Check("client resets", ClientResets(portRemoved_));
    oracle_.Check("remote resets", ServerResets(portResets_));
    oracle_.Check("refused remote", Refused(portRefused_));
    oracle_.Check("PROXY header", ProxiedEcho(portProxied_));
    oracle_.Check("datagram", DatagramEcho(portDatagrams_));
  }

  void Fresh() {
    oracle_.Check("fresh: kept", EchoOnce(portKept_, "fresh after the fault"));
    oracle_.Check("fresh: changed", EchoOnce(portChanged_, "fresh after the fault"));
    oracle_.Check("fresh: remote resets", ServerResets(portResets_));
    oracle_.Check("fresh: refused remote", Refused(portRefused_));
    oracle_.Check("fresh: PROXY header", ProxiedEcho(portProxied_));
    oracle_.Check("fresh: datagram", DatagramEcho(portDatagrams_));
  }

  Oracle& oracle_;
  const bool planned_;
  ScenarioPeers peers_;
  const int portKept_;
  const int portChanged_;
  const int portRemoved_;
  const int portResets_;
  const int portRefused_;
  const int rangeFirst_;
  const int portProxied_;
  const int portDatagrams_;
  MapperSetup setup_;
  DatagramPlan datagrams_;
  MappingTable table_;
  Component owner_{nullptr};
  RecordingSink messages_;
};

int Usage() {
  std::fprintf(stderr, "usage: fault_scenario --count | --fail NAME INDEX [ERROR]\n");
  return 2;
}

int Main(int argc, char** argv) {
  const bool counting = argc == 2 && std::strcmp(argv[1], "--count") == 0;
  if (!counting) {
    Call call{};
    if (argc < 4 || argc > 5 || std::strcmp(argv[1], "--fail") != 0 || !CallNamed(argv[2], call)) {
      return Usage();
    }
    int error = ErrorOf(call);
    if (argc == 5 && !ErrorNamed(call, argv[4], error)) return Usage();
    Plan(call, std::atoll(argv[3]), error);
  }
  const Ports ports;
  const Baseline baseline;
  Oracle oracle;
  {
    Scenario scenario(ports, oracle, counting ? Planning::Clean : Planning::OneFault);
    scenario.Run();
  }
  oracle.Require(baseline.Restored(), "descriptors or threads left over after the stop");
  std::printf("fault %s\n", Fired() ? "fired" : "not reached");
  if (counting) {
    oracle.Require(!Fired(), "a fault in a clean run");
    const auto counts = Counts();
    for (int kind = 0; kind < kCallKinds; ++kind) {
      const Call call = static_cast<Call>(kind);
      std::string errors;
      for (const int error : ErrorsOf(call)) errors += " " + ErrorName(error);
      std::printf("count %s %lld%s\n", NameOf(call), static_cast<long long>(counts[kind]),
                  errors.c_str());
    }
  }
  std::printf("%s\n", oracle.broken == 0 ? "PASS" : "FAIL");
  return oracle.broken == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kestro::faults

int main(int argc, char** argv) {
  return kestro::faults::Main(argc, argv);
}
