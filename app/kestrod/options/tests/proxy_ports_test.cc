/*
 * Checks --proxy-protocol through the whole command line parser, from the option's text to the
 * version each port gets or the fault that is printed. Going through ParseDaemonOptions also
 * covers the option name put before the reason that ProxyPorts::Add sets.
 */
#include "app/kestrod/options/proxy_ports.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/kestrod/options/options.h"

namespace kestro {
namespace {

TEST(ProxyPorts, NoneUnlessAsked) {
  std::ostringstream errors;
  const auto options = ParseDaemonOptions({}, errors);
  ASSERT_TRUE(options) << errors.str();
  EXPECT_TRUE(options->proxyPorts.Empty());
  // Both ends of the port range and one port between them.
  for (const int port : {1, 80, 65535}) {
    EXPECT_EQ(options->proxyPorts.VersionFor(port), ProxyVersion::kNone);
  }
}

TEST(ProxyPorts, EachPortGetsTheVersionGivenIt) {
  std::ostringstream errors;
  const auto options = ParseDaemonOptions(
      {"--proxy-protocol", "v1@8080", "--proxy-protocol=v2@3000-3009", "--proxy-protocol",
       "v1@8080-8081"},  // overlapping the same version is no fault
      errors);
  ASSERT_TRUE(options) << errors.str();
  // The ports lie on and just outside the edges of each range, so an end that is off by one shows
  // up. 8081 gets v1 from the third option alone, which proves that an overlapping range is still
  // stored.
  const struct {
    int port;
    ProxyVersion version;
  } cases[] = {
      {8079, ProxyVersion::kNone}, {8080, ProxyVersion::kV1},   {8081, ProxyVersion::kV1},
      {8082, ProxyVersion::kNone}, {2999, ProxyVersion::kNone}, {3000, ProxyVersion::kV2},
      {3009, ProxyVersion::kV2},   {3010, ProxyVersion::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(options->proxyPorts.VersionFor(c.port), c.version) << c.port;
  }
}

// The version name is matched by case, so "V1" is refused like "v3". Text after the '@' goes to
// the port parser, whose reason quotes that part only: "v1@" reports ''. The last two rows give
// the same conflict in both orders; the shared port stays 85, but the version given first is named
// first.
TEST(ProxyPorts, RefusedValuesNameTheFault) {
  const struct {
    std::vector<std::string> arguments;
    std::string fault;
  } refused[] = {
      {{"--proxy-protocol"}, "option '--proxy-protocol' requires VERSION@PORTS"},
      {{"--proxy-protocol", "8080"},
       "option '--proxy-protocol': '8080' is not v1@PORTS or v2@PORTS"},
      {{"--proxy-protocol", "v3@8080"},
       "option '--proxy-protocol': 'v3@8080' is not v1@PORTS or v2@PORTS"},
      {{"--proxy-protocol", "V1@8080"},
       "option '--proxy-protocol': 'V1@8080' is not v1@PORTS or v2@PORTS"},
      {{"--proxy-protocol", "v1@"},
       "option '--proxy-protocol': '' is not a port from 1 to 65535 or a range FIRST-LAST of "
       "them"},
      {{"--proxy-protocol", "v1@0"},
       "option '--proxy-protocol': '0' is not a port from 1 to 65535 or a range FIRST-LAST of "
       "them"},
      {{"--proxy-protocol", "v2@80-65536"},
       "option '--proxy-protocol': '80-65536' is not a port from 1 to 65535 or a range "
       "FIRST-LAST of them"},
      {{"--proxy-protocol", "v2@90-80"},
       "option '--proxy-protocol': the port range 90-80 ends before it starts"},
      {{"--proxy-protocol", "v1@80-90", "--proxy-protocol", "v2@85"},
       "option '--proxy-protocol': port 85 is given v1 (v1@80-90) and v2 (v2@85)"},
      {{"--proxy-protocol", "v2@85", "--proxy-protocol", "v1@80-90"},
       "option '--proxy-protocol': port 85 is given v2 (v2@85) and v1 (v1@80-90)"},
  };
  for (const auto& c : refused) {
    std::ostringstream failure;
    EXPECT_FALSE(ParseDaemonOptions(c.arguments, failure)) << c.fault;
    // The program's name begins every fault, so the rows leave it out.
    EXPECT_EQ(failure.str(), "kestrod: " + c.fault + "\n" + DaemonUsage + "\n");
  }
}

}  // namespace
}  // namespace kestro
