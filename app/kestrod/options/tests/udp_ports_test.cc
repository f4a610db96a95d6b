/*
 * Checks the UDP options through the whole command line parser: which use each port gets, the
 * session settings, and the faults for refused values.
 */
#include "app/kestrod/options/udp_ports.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/kestrod/options/options.h"

namespace kestro {
namespace {

TEST(UdpPorts, EachPortGetsTheUseGivenIt) {
  std::ostringstream errors;
  // 7001 is given twice with the same use, which is accepted; only two different uses of a port
  // conflict.
  const auto options =
      ParseDaemonOptions({"--udp", "53", "--udp=5000-5009", "--udp-only", "7000-7001",
                          "--udp-only=7001", "--udp-timeout", "30", "--udp-sessions=9"},
                         errors);
  ASSERT_TRUE(options) << errors.str();
  const struct {
    int port;
    UdpUse use;
  } cases[] = {
      {52, UdpUse::kNone},        {53, UdpUse::kBesideTcp}, {5000, UdpUse::kBesideTcp},
      {5009, UdpUse::kBesideTcp}, {5010, UdpUse::kNone},    {7000, UdpUse::kOnly},
      {7001, UdpUse::kOnly},      {7002, UdpUse::kNone},
  };
  // The ports step over both edges of 5000-5009 and 7000-7001.
  for (const auto& c : cases) EXPECT_EQ(options->udpPorts.UseOf(c.port), c.use) << c.port;
  EXPECT_EQ(options->udpTimeout, 30);
  EXPECT_EQ(options->udpSessions, 9);
}

TEST(UdpPorts, DefaultsWithoutOptions) {
  std::ostringstream errors;
  const auto options = ParseDaemonOptions({}, errors);
  ASSERT_TRUE(options) << errors.str();
  EXPECT_TRUE(options->udpPorts.Empty());
  // Literals instead of the DatagramRelay constants, so a changed default fails here.
  EXPECT_EQ(options->udpTimeout, 120);
  EXPECT_EQ(options->udpSessions, 4096);
}

// Unlike --keepalive, where 0 means off, the time-out starts at 1. In the conflict row 53 is the
// only port that both options name, though the second range starts at 50.
TEST(UdpPorts, RefusedValuesNameTheFault) {
  const struct {
    std::vector<std::string> arguments;
    std::string fault;
  } refused[] = {
      {{"--udp"}, "option '--udp' requires PORTS"},
      {{"--udp", "0"}, "option '--udp': '0' is not a port from 1 to 65535"},
      {{"--udp-only", "9-8"}, "option '--udp-only': the port range 9-8 ends before it starts"},
      {{"--udp", "53", "--udp-only", "50-60"},
       "option '--udp-only': port 53 is given --udp 53 and --udp-only 50-60"},
      {{"--udp-timeout", "0"}, "option '--udp-timeout' takes a number from 1 to 2147483, not '0'"},
      {{"--udp-sessions", "x"},
       "option '--udp-sessions' takes a number from 1 to 1000000, not 'x'"},
  };
  for (const auto& c : refused) {
    std::ostringstream errors;
    EXPECT_FALSE(ParseDaemonOptions(c.arguments, errors)) << c.arguments.front();
    // Searches for the fault instead of comparing the whole output, so a row may hold just the
    // start of a message, as the one for '0' does.
    EXPECT_NE(errors.str().find(c.fault), std::string::npos) << errors.str();
  }
}

}  // namespace
}  // namespace kestro
