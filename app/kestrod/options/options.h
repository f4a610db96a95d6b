#pragma once
// kestrod's command line, in the usual GNU form: short options that may be
// grouped (-tv), a short option's value attached or following (-cFILE,
// -c FILE), long options with `=` or a following value (--config=FILE,
// --config FILE), and `--` ending the options.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/kestrod/access/access_rules.h"
#include "app/kestrod/options/proxy_ports.h"
#include "app/kestrod/options/udp_ports.h"
#include "engine/mapped_port.h"
#include "net/conn/datagram_relay.h"

namespace kestro {

// Where --metrics serves: a numeric address (empty: every address) and a
// port.
struct MetricsAddress {
  std::string host;
  int port = 0;
};

enum class DaemonAction {
  Run,      // map ports until SIGINT or SIGTERM
  Check,    // check the settings file, bind nothing
  Help,     // print the help text
  Version,  // print the version
};

struct DaemonOptions {
  DaemonAction action = DaemonAction::Run;
  std::string configFile;                                   // the settings file to run or check
  bool verbose = false;                                     // the connection log on stderr
  int keepAlive = TIdMappedPortTCP::kDefaultKeepAliveIdle;  // s of silence before probes; 0 off
  int maxConnections = 0;                 // relayed connections open at most; 0 no limit
  int connectTimeout = 0;                 // s an outbound connect may take; 0 the system's
  AccessRules rules;                      // --allow and --deny, in their order
  std::string accessFile;                 // --access: more rules, read again at every reload
  std::optional<MetricsAddress> metrics;  // --metrics; off when unset
  ProxyPorts proxyPorts;                  // --proxy-protocol; none by default
  UdpPorts udpPorts;                      // --udp and --udp-only; none by default
  int udpTimeout = DatagramRelay::kDefaultIdleTimeout;  // s a UDP session may be silent
  int udpSessions = static_cast<int>(DatagramRelay::kDefaultMaxSessions);  // per UDP mapping
};

// The largest values the numeric options take: the system's own bound on
// the keepalive idle time, and a connect time-out that still fits in ms.
constexpr int kMaxKeepAlive = 32767;
constexpr int kMaxConnectTimeout = 2147483;
// A UDP idle time-out that still fits in ms, and a session cap well inside
// any descriptor limit's reach.
constexpr int kMaxUdpTimeout = 2147483;
constexpr int kMaxUdpSessions = 1000000;

// The one-line usage, also printed after a command line that is not
// understood.
extern const char* const DaemonUsage;

// The text --help prints.
std::string DaemonHelp();

// The address of --metrics, "ADDRESS:PORT" with a numeric address, an IPv6
// one in brackets, or none ("":9100) for every address; nullopt when it is
// not one.
std::optional<MetricsAddress> ParseMetricsAddress(const std::string& text);

// nullopt, after a line naming the fault and the usage line on `errors`,
// for a command line that is not understood. --help wins over --version,
// and both over --check. Without --config the file is Kestro.cfg beside the
// executable, as for the tray program.
std::optional<DaemonOptions> ParseDaemonOptions(const std::vector<std::string>& arguments,
                                                std::ostream& errors);

}  // namespace kestro
