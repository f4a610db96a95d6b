/*
 * Feeds tables of command lines to ParseDaemonOptions and compares the resulting fields, or the
 * exact error text of a refusal. Each row carries its arguments and what they must give, and each
 * parse writes to a fresh stream, so text from one row cannot reach the next. The expected
 * defaults, limits and messages are spelled out as literals, so a change to one of them in the
 * options has to be made here as well.
 */
#include "app/kestrod/options/options.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/app_directory.h"

namespace kestro {
namespace {

// The rows give the same settings in different spellings and orders. In "-tvca.cfg" t and v are
// flags, and c takes the rest of the word as its value, which gives Check, verbose and "a.cfg". A
// repeated -c keeps the last file, while --help beats --version by rank, not by position.
TEST(DaemonOptions, UnderstoodCommandLines) {
  // The default path depends on where the test binary lies, so it is built at run time. The name
  // is appended with no separator, so the directory has to bring its own.
  const std::string beside = AppDirectory() + "Kestro.cfg";
  const struct {
    std::vector<std::string> arguments;
    DaemonAction action;
    std::string configFile;
    bool verbose;
  } cases[] = {
      {{}, DaemonAction::Run, beside, false},
      {{"--config", "a.cfg"}, DaemonAction::Run, "a.cfg", false},
      {{"--config=a.cfg"}, DaemonAction::Run, "a.cfg", false},
      {{"-c", "a.cfg"}, DaemonAction::Run, "a.cfg", false},
      {{"-ca.cfg"}, DaemonAction::Run, "a.cfg", false},
      {{"-c", "-v"}, DaemonAction::Run, "-v", false},  // a value may start with a dash
      {{"-c", "a", "-c", "b"}, DaemonAction::Run, "b", false},
      {{"-v"}, DaemonAction::Run, beside, true},
      {{"--verbose", "-c", "a.cfg"}, DaemonAction::Run, "a.cfg", true},
      {{"-t", "-c", "a.cfg"}, DaemonAction::Check, "a.cfg", false},
      {{"--check"}, DaemonAction::Check, beside, false},
      {{"-tvca.cfg"}, DaemonAction::Check, "a.cfg", true},
      {{"-h"}, DaemonAction::Help, beside, false},
      {{"--help"}, DaemonAction::Help, beside, false},
      {{"--version"}, DaemonAction::Version, beside, false},
      {{"--version", "--help"}, DaemonAction::Help, beside, false},
      {{"-t", "--version"}, DaemonAction::Version, beside, false},
      {{"-c", "a.cfg", "--"}, DaemonAction::Run, "a.cfg", false},
  };
  for (const auto& c : cases) {
    std::ostringstream errors;
    const auto options = ParseDaemonOptions(c.arguments, errors);
    const std::string line = ::testing::PrintToString(c.arguments);
    // An ASSERT, because the lines below dereference the optional; a refused line ends the test
    // here and prints the parser's reason.
    ASSERT_TRUE(options) << line << ": " << errors.str();
    EXPECT_EQ(options->action, c.action) << line;
    EXPECT_EQ(options->configFile, c.configFile) << line;
    EXPECT_EQ(options->verbose, c.verbose) << line;
    EXPECT_EQ(errors.str(), "") << line;
  }
}

// The fault names the exact piece that failed: in "-vx" the v is accepted and only '-x' is
// reported. After "--" a word is a plain argument even with a dash, so '-v' is unexpected there.
// "--conf" is refused because a long option has to be written in full, unlike in getopt_long,
// which takes unique abbreviations.
TEST(DaemonOptions, RefusedCommandLinesNameTheFaultThenTheUsage) {
  const struct {
    std::vector<std::string> arguments;
    std::string fault;
  } cases[] = {
      {{"--frobnicate"}, "kestrod: unknown option '--frobnicate'"},
      {{"-x"}, "kestrod: unknown option '-x'"},
      {{"-vx"}, "kestrod: unknown option '-x'"},
      {{"--config"}, "kestrod: option '--config' requires a file"},
      {{"-c"}, "kestrod: option '-c' requires a file"},
      {{"--verbose=yes"}, "kestrod: option '--verbose' takes no value"},
      {{"file.cfg"}, "kestrod: unexpected argument 'file.cfg'"},
      {{"--", "-v"}, "kestrod: unexpected argument '-v'"},
      {{"--conf", "a.cfg"}, "kestrod: unknown option '--conf'"},
  };
  for (const auto& c : cases) {
    std::ostringstream errors;
    EXPECT_FALSE(ParseDaemonOptions(c.arguments, errors)) << c.fault;
    // The whole stream is compared, so a second fault line or a missing newline fails too.
    EXPECT_EQ(errors.str(), c.fault + "\n" + DaemonUsage + "\n");
  }
}

// The accepted rows sit on the limits that the refused rows below step over, such as 32767 against
// 32768. The largest connect time-out, 2147483 s, is 2147483000 ms and fits in a 32-bit int; one
// second more would be 2147484000 ms, beyond 2147483647.
TEST(DaemonOptions, NumericOptions) {
  const struct {
    std::vector<std::string> arguments;
    int keepAlive;
    int maxConnections;
    int connectTimeout;
  } cases[] = {
      {{}, 60, 0, 0},
      {{"--keepalive", "0"}, 0, 0, 0},
      {{"--keepalive=1", "--max-connections", "10", "--connect-timeout=5"}, 1, 10, 5},
      {{"--keepalive", "32767", "--max-connections=2147483647"}, 32767, 2147483647, 0},
      {{"-t", "--connect-timeout", "2147483"}, 60, 0, 2147483},
  };
  for (const auto& c : cases) {
    std::ostringstream errors;
    const auto options = ParseDaemonOptions(c.arguments, errors);
    const std::string line = ::testing::PrintToString(c.arguments);
    ASSERT_TRUE(options) << line << ": " << errors.str();
    EXPECT_EQ(options->keepAlive, c.keepAlive) << line;
    EXPECT_EQ(options->maxConnections, c.maxConnections) << line;
    EXPECT_EQ(options->connectTimeout, c.connectTimeout) << line;
  }

  // A missing value and an empty one are different faults: "--keepalive" at the end requires a
  // number, while "--max-connections=" has the value '' and fails as a number. "-1" is taken as
  // the value despite its dash, then refused by the range. 2147483648 is one more than an int
  // holds and has to be refused, not wrapped.
  const struct {
    std::vector<std::string> arguments;
    std::string fault;
  } refused[] = {
      {{"--keepalive"}, "kestrod: option '--keepalive' requires a number"},
      {{"--keepalive", "-1"},
       "kestrod: option '--keepalive' takes a number from 0 to 32767, not '-1'"},
      {{"--keepalive=32768"},
       "kestrod: option '--keepalive' takes a number from 0 to 32767, not '32768'"},
      {{"--max-connections", "ten"},
       "kestrod: option '--max-connections' takes a number from 0 to 2147483647, not 'ten'"},
      {{"--max-connections="},
       "kestrod: option '--max-connections' takes a number from 0 to 2147483647, not ''"},
      {{"--max-connections", "2147483648"},
       "kestrod: option '--max-connections' takes a number from 0 to 2147483647, not "
       "'2147483648'"},
      {{"--connect-timeout", "1.5"},
       "kestrod: option '--connect-timeout' takes a number from 0 to 2147483, not '1.5'"},
      {{"-t", "--connect-timeout", " 3"},
       "kestrod: option '--connect-timeout' takes a number from 0 to 2147483, not ' 3'"},
  };
  for (const auto& c : refused) {
    std::ostringstream errors;
    EXPECT_FALSE(ParseDaemonOptions(c.arguments, errors)) << c.fault;
    EXPECT_EQ(errors.str(), c.fault + "\n" + DaemonUsage + "\n");
  }
}

TEST(DaemonOptions, AccessRulesAndTheMetricsAddress) {
  std::ostringstream errors;
  const auto options = ParseDaemonOptions({"--allow", "10.0.0.0/8", "--deny=22@10.0.0.9",
                                           "--access", "/etc/rules", "--metrics", "[::1]:9100"},
                                          errors);
  ASSERT_TRUE(options) << errors.str();
  // --allow and --deny add to one list, so one of each makes two rules.
  EXPECT_EQ(options->rules.Size(), 2u);
  EXPECT_EQ(options->accessFile, "/etc/rules");
  ASSERT_TRUE(options->metrics);
  // The brackets only part the IPv6 address from the port and are not kept in the host.
  EXPECT_EQ(options->metrics->host, "::1");
  EXPECT_EQ(options->metrics->port, 9100);

  // nullopt marks a text that must be refused. An empty host is a valid result, as ":9100" shows,
  // so the host alone cannot tell success from failure.
  const struct {
    std::string text;
    std::optional<std::pair<std::string, int>> address;
  } addresses[] = {
      {"127.0.0.1:9100", std::pair<std::string, int>{"127.0.0.1", 9100}},
      {":9100", std::pair<std::string, int>{"", 9100}},
      {"[fd00::1]:1", std::pair<std::string, int>{"fd00::1", 1}},
      {"::1:9100", std::nullopt},  // an IPv6 address needs brackets
      {"localhost:9100", std::nullopt},
      {"[127.0.0.1]:9100", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
  };
  for (const auto& c : addresses) {
    const auto parsed = ParseMetricsAddress(c.text);
    EXPECT_EQ(parsed.has_value(), c.address.has_value()) << c.text;
    // A mismatch above does not stop the loop, so both optionals are tested before either is read.
    if (parsed && c.address) {
      EXPECT_EQ(parsed->host, c.address->first) << c.text;
      EXPECT_EQ(parsed->port, c.address->second) << c.text;
    }
  }

  const struct {
    std::vector<std::string> arguments;
    std::string fault;
  } refused[] = {
      {{"--allow"}, "kestrod: option '--allow' requires a rule"},
      {{"--deny", "10.0.0.1/8"},
       "kestrod: option '--deny 10.0.0.1/8': 10.0.0.1/8 has bits set beyond its prefix; the "
       "network is 10.0.0.0/8"},
      {{"--allow=host.example"},
       "kestrod: option '--allow host.example': 'host.example' is not an IPv4 or IPv6 address"},
      // One of several rules: the whole rule is named, not only its part.
      {{"--allow", "10.0.0.0/8", "--allow", "22@192.0.2.0/33"},
       "kestrod: option '--allow 22@192.0.2.0/33': '/33' is not a prefix length from 0 to 32"},
      {{"--access"}, "kestrod: option '--access' requires a file"},
      {{"--metrics", "localhost:9100"},
       "kestrod: option '--metrics' takes ADDRESS:PORT with a numeric address and a port from 1 "
       "to 65535, not 'localhost:9100'"},
  };
  for (const auto& c : refused) {
    std::ostringstream failure;
    EXPECT_FALSE(ParseDaemonOptions(c.arguments, failure)) << c.fault;
    EXPECT_EQ(failure.str(), c.fault + "\n" + DaemonUsage + "\n");
  }
}

}  // namespace
}  // namespace kestro
