/*
 * Turns kestrod's command line into DaemonOptions and holds its usage and help texts.
 * ParseDaemonOptions runs a Parser over the arguments; Parse sends each one to Long or Shorts,
 * which set a flag or pass on to a handler that fetches the value, checks it and stores it. The
 * handlers share index_, which they advance when a value is the next argument. The first fault is
 * written to the given stream and ends the parse with false, so a partly filled set of options
 * does not reach the caller. The action and the default settings file are settled after the whole
 * line has been read.
 */
#include "app/kestrod/options/options.h"

#include <limits>

#include "config/settings_file.h"
#include "platform/app_directory.h"
#include "platform/integer_conversion.h"

namespace kestro {

// Printed after each fault and at the top of the help. The pieces are joined as they stand, so a
// new piece needs a space at its start or at the end of the one before.
const char* const DaemonUsage =
    "usage: kestrod [-h] [--version] [-c FILE] [-t] [-v] [--keepalive SECONDS] "
    "[--max-connections N] [--connect-timeout SECONDS] [--allow RULE] [--deny RULE] "
    "[--access FILE] [--metrics ADDRESS:PORT]"
    " [--proxy-protocol VERSION@PORTS] [--udp PORTS] [--udp-only PORTS]"
    " [--udp-timeout SECONDS] [--udp-sessions N]";

std::string DaemonHelp() {
  // The conversion to std::string comes first because two character pointers cannot be added.
  // Defaults and limits in this text are plain literals, so a change to the values themselves has
  // to be repeated here by hand.
  return std::string(DaemonUsage) +
         "\n"
         "Maps TCP ports, and UDP ports where asked, as the settings file says,\n"
         "without a user interface.\n"
         "\n"
         "  -c, --config FILE  the settings file (default: Kestro.cfg beside kestrod)\n"
         "  -t, --check        check every row of the file, bind nothing; exit 1 on a fault\n"
         "                     (a row onto a port kestrod listens on itself is one)\n"
         "  -v, --verbose      log every connection on stderr\n"
         "      --keepalive SECONDS\n"
         "                     probe both peers of a relayed connection after SECONDS of\n"
         "                     silence, then every SECONDS/6 (at least 1), 6 times, and\n"
         "                     end it when they go unanswered (default 60; 0: off)\n"
         "      --max-connections N\n"
         "                     relay at most N connections over all mappings; further\n"
         "                     clients wait to be accepted (default 0: no limit)\n"
         "      --connect-timeout SECONDS\n"
         "                     close the client when its remote side has not answered in\n"
         "                     SECONDS (default 0: the system's own time-out)\n"
         "      --allow RULE   admit the clients RULE names (repeatable); where allow\n"
         "                     rules cover a port, a client must match one of them\n"
         "      --deny RULE    refuse the clients RULE names (repeatable); a matching\n"
         "                     deny rule always refuses\n"
         "                     RULE is NETWORK for every mapping, PORT@NETWORK or\n"
         "                     FIRST-LAST@NETWORK for local ports; NETWORK is an IPv4\n"
         "                     or IPv6 address or network (10.0.0.0/8, fd00::/8). A\n"
         "                     refused client is closed right after its accept\n"
         "                     A link-local client matches without its %interface\n"
         "      --access FILE  more rules, one 'allow RULE' or 'deny RULE' per line\n"
         "                     ('#' starts a comment); read again at every reload; a\n"
         "                     regular file of at most 1 MiB\n"
         "      --metrics ADDRESS:PORT\n"
         "                     serve the counters in Prometheus' text format at\n"
         "                     http://ADDRESS:PORT/metrics (127.0.0.1:9100, [::1]:9100;\n"
         "                     an empty ADDRESS is every address; default: off)\n"
         "      --proxy-protocol VERSION@PORTS\n"
         "                     begin every connection to the local PORTS (PORT or\n"
         "                     FIRST-LAST) with a PROXY protocol header toward the\n"
         "                     remote, VERSION v1 (text) or v2 (binary), naming the\n"
         "                     client's address and port (repeatable; default: none).\n"
         "                     Only for a remote that expects it: any other takes the\n"
         "                     header for the client's first bytes and fails. Over UDP,\n"
         "                     v2 begins every datagram toward the remote; v1 has no\n"
         "                     UDP form, and the datagrams of a v1 port go without one\n"
         "      --udp PORTS    the rows and range ports whose local port is in PORTS\n"
         "                     (PORT or FIRST-LAST) relay UDP datagrams as well as TCP,\n"
         "                     on the same local address and port, to the same remote\n"
         "                     host and port (repeatable; default: none)\n"
         "      --udp-only PORTS\n"
         "                     the same, UDP alone: no TCP listener (repeatable)\n"
         "                     Each UDP client (address and port) gets a session with an\n"
         "                     outbound port of its own; replies leave from the address\n"
         "                     the client sent to\n"
         "      --udp-timeout SECONDS\n"
         "                     end a UDP session silent both ways for SECONDS (default\n"
         "                     120; at least 1)\n"
         "      --udp-sessions N\n"
         "                     UDP sessions per mapping at most; a new client then\n"
         "                     takes the place of the least recently active (default\n"
         "                     4096; at least 1); over all mappings at most half the\n"
         "                     descriptor limit\n"
         "  -h, --help         print this help\n"
         "      --version      print the version\n"
         "\n"
         "SIGHUP reloads the settings file and the access file and applies what\n"
         "changed: mappings whose row is unchanged keep listening and keep their\n"
         "connections; removed or changed rows are stopped, new ones started,\n"
         "failed ones tried again. A file is read once unchanged for 200 ms and\n"
         "with its last line ended; replace files atomically (write a new one,\n"
         "then rename it over the old). A file that cannot be read changes nothing.\n"
         "SIGINT and SIGTERM end it. A UDP mapping counts as a mapping of its own; an\n"
         "unchanged one keeps its sessions across a reload.\n"
         "\n"
         "A mapping whose remote side is one of kestrod's own listening ports would\n"
         "loop and is refused. Mappings start only while a quarter of the descriptor\n"
         "limit (at least 64) stays free for their connections.\n";
}

namespace {

// Collects what the command line asks for; false (with the fault written)
// at the first thing not understood.
class Parser {
 public:
  // Both are kept as references, so the arguments and the stream must outlive the parser.
  Parser(const std::vector<std::string>& arguments, std::ostream& errors)
      : arguments_(arguments), errors_(errors) {}

  // Walks the arguments once. The loop counter is a member because a handler that takes the next
  // argument as its value moves it on, and the loop then continues after that value.
  bool Parse() {
    for (index_ = 0; index_ < arguments_.size(); ++index_) {
      const std::string& argument = arguments_[index_];
      // A lone "--" ends the options. As the last argument it is accepted; in "-- -t" the "-t" is
      // an operand and therefore a fault.
      if (argument == "--") return Operands(index_ + 1);
      if (argument.rfind("--", 0) == 0) {
        // This test comes before the one for a single dash, which would otherwise read "--check"
        // as a group of short options.
        if (!Long(argument.substr(2))) return false;
      } else if (argument.size() > 1 && argument[0] == '-') {
        if (!Shorts(argument)) return false;
      } else {
        // Plain words end up here, and so does a single "-", which is too short to be an option
        // group.
        return Operands(index_);
      }
    }
    return true;
  }

  DaemonOptions options;
  bool help = false;
  bool version = false;
  bool check = false;
  // Tells a file that was named from one that was not, so the default is filled in just when none
  // was given.
  bool haveConfig = false;

 private:
  // Returns false so that a handler can report and fail in one return statement.
  bool Fault(const std::string& text) {
    errors_ << "kestrod: " << text << "\n" << DaemonUsage << "\n";
    return false;
  }

  // kestrod takes no operands.
  bool Operands(std::size_t from) {
    // Nothing left after the position means there is no operand, which is the one case that
    // succeeds.
    if (from >= arguments_.size()) return true;
    return Fault("unexpected argument '" + arguments_[from] + "'");
  }

  // The value of --config or -c: attached, or the next argument.
  bool Config(const std::optional<std::string>& attached, const std::string& name) {
    // The name comes in with its dashes, since the same handler serves "-c" and "--config" and the
    // message should show the form that was typed. Given more than once, the last file stands.
    if (attached) {
      options.configFile = *attached;
    } else if (index_ + 1 < arguments_.size()) {
      // The next argument is taken whatever it looks like: "-c -t" names a file called "-t" and
      // does not set the check flag.
      options.configFile = arguments_[++index_];
    } else {
      return Fault("option '" + name + "' requires a file");
    }
    haveConfig = true;
    return true;
  }

  // The value of a numeric option: attached or the next argument, decimal
  // digits only, at most `highest`.
  bool Number(const std::optional<std::string>& attached, const std::string& name, int highest,
              int& target) {
    // Value has already written its own fault when it returns nothing, so reporting again here
    // would print two messages for one mistake.
    const auto text = Value(attached, name, "a number");
    if (!text) return false;
    // Zero is within the range here, unlike in Positive, because these options use it for off or
    // for no limit of their own.
    const auto value = DecimalIn(*text, 0, highest);
    if (!value) {
      return Fault("option '--" + name + "' takes a number from 0 to " + std::to_string(highest) +
                   ", not '" + *text + "'");
    }
    // Assigned after the checks, so a refused number leaves the default in place. A repeated
    // option overwrites the earlier number.
    target = *value;
    return true;
  }

  // The value of an option that takes text: attached or the next argument.
  std::optional<std::string> Value(const std::optional<std::string>& attached,
                                   const std::string& name, const std::string& what) {
    // An attached value leaves index_ alone: "--udp=53" uses one argument, "--udp 53" uses two.
    if (attached) return attached;
    if (index_ + 1 < arguments_.size()) return arguments_[++index_];
    // Writes the fault on behalf of the callers, which just return false when they get nullopt.
    Fault("option '--" + name + "' requires " + what);
    return std::nullopt;
  }

  // Serves both --allow and --deny, which differ in the verdict alone. Each use adds a rule to
  // those already collected.
  bool Rule(const std::optional<std::string>& attached, const std::string& name,
            AccessVerdict verdict) {
    const auto text = Value(attached, name, "a rule");
    if (!text) return false;
    std::string why;
    auto rule = AccessRule::Parse(verdict, *text, why);
    // The message repeats the rule as typed, followed by the reason the rule's own parser left in
    // why, since a line may hold many rules.
    if (!rule) return Fault("option '--" + name + " " + *text + "': " + why);
    options.rules.Add(std::move(*rule));
    return true;
  }

  // Keeps one address: a later --metrics replaces an earlier one, where rules and port lists add
  // up.
  bool Metrics(const std::optional<std::string>& attached) {
    const auto text = Value(attached, "metrics", "ADDRESS:PORT");
    if (!text) return false;
    auto address = ParseMetricsAddress(*text);
    if (!address) {
      return Fault(
          "option '--metrics' takes ADDRESS:PORT with a numeric address and a port "
          "from 1 to 65535, not '" +
          *text + "'");
    }
    options.metrics = std::move(address);
    return true;
  }

  bool ProxyProtocol(const std::optional<std::string>& attached) {
    const auto text = Value(attached, "proxy-protocol", "VERSION@PORTS");
    if (!text) return false;
    std::string why;
    // The port set parses the text itself and explains a refusal in why. Each use of the option
    // adds to the set.
    if (!options.proxyPorts.Add(*text, why)) return Fault("option '--proxy-protocol': " + why);
    return true;
  }

  // Shared by --udp and --udp-only; the use passed along records whether the TCP listener stays
  // beside the UDP one.
  bool Udp(const std::optional<std::string>& attached, const std::string& name, UdpUse use) {
    const auto text = Value(attached, name, "PORTS");
    if (!text) return false;
    std::string why;
    if (!options.udpPorts.Add(*text, use, why)) return Fault("option '--" + name + "': " + why);
    return true;
  }

  // A number from 1: a time-out or cap of 0 would end every session at once.
  bool Positive(const std::optional<std::string>& attached, const std::string& name, int highest,
                int& target) {
    const auto text = Value(attached, name, "a number");
    if (!text) return false;
    // The lower bound of 1 is the whole difference from Number: "--udp-timeout 0" is refused here,
    // while "--keepalive 0" is accepted there.
    const auto value = DecimalIn(*text, 1, highest);
    if (!value) {
      return Fault("option '--" + name + "' takes a number from 1 to " + std::to_string(highest) +
                   ", not '" + *text + "'");
    }
    target = *value;
    return true;
  }

  // Handles one option with its two dashes already removed, such as "udp=53" or "check". Options
  // that take a value return from their own branch; what remains is a flag or unknown.
  bool Long(const std::string& body) {
    const std::size_t equals = body.find('=');
    // The split is at the first equals sign, so a value may contain more of them: "access=a=b"
    // gives the name "access" and the value "a=b". Without one, equals is npos and substr returns
    // the whole body.
    const std::string name = body.substr(0, equals);
    std::optional<std::string> value;
    // Left unset when there is no equals sign, which tells the handlers to look at the next
    // argument. An empty value after the sign counts as attached.
    if (equals != std::string::npos) value = body.substr(equals + 1);
    if (name == "config") return Config(value, "--config");
    if (name == "allow") return Rule(value, name, AccessVerdict::kAllow);
    if (name == "deny") return Rule(value, name, AccessVerdict::kDeny);
    if (name == "metrics") return Metrics(value);
    if (name == "proxy-protocol") return ProxyProtocol(value);
    if (name == "udp") return Udp(value, name, UdpUse::kBesideTcp);
    if (name == "udp-only") return Udp(value, name, UdpUse::kOnly);
    if (name == "udp-timeout") return Positive(value, name, kMaxUdpTimeout, options.udpTimeout);
    if (name == "udp-sessions") return Positive(value, name, kMaxUdpSessions, options.udpSessions);
    if (name == "access") {
      const auto file = Value(value, name, "a file");
      if (!file) return false;
      // Stores just the name; the file is not opened during parsing, so a missing one is no fault
      // of the command line.
      options.accessFile = *file;
      return true;
    }
    if (name == "keepalive") return Number(value, name, kMaxKeepAlive, options.keepAlive);
    if (name == "max-connections") {
      // The range of int is the bound, there being no smaller cap on connections to enforce.
      return Number(value, name, std::numeric_limits<int>::max(), options.maxConnections);
    }
    if (name == "connect-timeout") {
      return Number(value, name, kMaxConnectTimeout, options.connectTimeout);
    }
    // Picks the flag to set by name and leaves a null pointer for a name that matched nothing, so
    // the two faults below are shared by every flag.
    bool* flag = name == "help"      ? &help
                 : name == "version" ? &version
                 : name == "check"   ? &check
                 : name == "verbose" ? &options.verbose
                                     : nullptr;
    if (flag == nullptr) return Fault("unknown option '--" + name + "'");
    // A flag with a value, as in "--check=no", is refused rather than read as set.
    if (value) return Fault("option '--" + name + "' takes no value");
    *flag = true;
    return true;
  }

  bool Shorts(const std::string& group) {
    // Starts past the dash and takes one letter at a time, so "-tv" equals "-t -v".
    for (std::size_t at = 1; at < group.size(); ++at) {
      switch (group[at]) {
        case 'h':
          help = true;
          break;
        case 't':
          check = true;
          break;
        case 'v':
          options.verbose = true;
          break;
        case 'c':
          // The rest of the group is the file name, so "-vcmy.cfg" sets verbose and names
          // "my.cfg". Returning ends the group here; going on would read the letters of the name
          // as options.
          if (at + 1 < group.size()) return Config(group.substr(at + 1), "-c");
          // With c as the last letter the file is the next argument, as in "-tc my.cfg".
          return Config(std::nullopt, "-c");
        default:
          // Letters before the unknown one have already taken effect in the parser, which does not
          // matter because the whole parse fails.
          return Fault(std::string("unknown option '-") + group[at] + "'");
      }
    }
    return true;
  }

  const std::vector<std::string>& arguments_;
  std::ostream& errors_;
  // The argument being handled, or the value last taken for it; moved on by Parse, Config and
  // Value.
  std::size_t index_ = 0;
};

}  // namespace

std::optional<MetricsAddress> ParseMetricsAddress(const std::string& text) {
  // The last colon divides host and port, because an IPv6 address has colons of its own:
  // "[::1]:9100" splits into "[::1]" and "9100".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!ParseClientAddress(host) || host.find(':') == std::string::npos) return std::nullopt;
  } else if (!host.empty() && (host.find(':') != std::string::npos || !ParseClientAddress(host))) {
    // An empty host skips this check, so ":9100" is accepted and keeps its empty host. "::1:9100"
    // arrives with the host "::1" and is refused, since its last group could as well be part of
    // the address.
    return std::nullopt;  // an IPv6 address needs its brackets; no names
  }
  // Port 0 is refused, because a port picked by the system would not be known to whoever is to
  // scrape it.
  const auto value = DecimalIn(port, 1, 65535);
  if (!value) return std::nullopt;
  return MetricsAddress{host, *value};
}

std::optional<DaemonOptions> ParseDaemonOptions(const std::vector<std::string>& arguments,
                                                std::ostream& errors) {
  Parser parser(arguments, errors);
  // The whole line has to be understood before any action is chosen, so "-h --bogus" is a fault
  // and not a request for help.
  if (!parser.Parse()) return std::nullopt;
  DaemonOptions options = parser.options;
  // When several are given, help wins over version and version over check, whatever their order on
  // the line: "-t -h" prints the help. With none of them the action keeps its default.
  if (parser.help) {
    options.action = DaemonAction::Help;
  } else if (parser.version) {
    options.action = DaemonAction::Version;
  } else if (parser.check) {
    options.action = DaemonAction::Check;
  }
  // Filled in after parsing, so that the program's directory is looked up just when no file was
  // named.
  if (!parser.haveConfig) options.configFile = AppDirectory() + std::string(SettingsFileName);
  return options;
}

}  // namespace kestro
