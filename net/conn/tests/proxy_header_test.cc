#include "net/conn/proxy_header.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/proxy_header_reader.h"

namespace kestro {
namespace {

using testing::ReadProxyHeaderFrom;

struct HeaderCase {
  const char* name;
  ProxyVersion version;
  ProxyEndpoints endpoints;
  // What a receiver must read from it.
  const char* family;
  const char* source;
  const char* destination;
};

class ProxyHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ProxyHeaderTest, ReadsBackAsTheConnectionsEnds) {
  const HeaderCase& c = GetParam();
  const std::optional<std::string> header = BuildProxyHeader(c.version, c.endpoints);
  ASSERT_TRUE(header);
  // Client bytes after it must stay out of the header a receiver reads.
  const std::string received = *header + "GET / HTTP/1.0\r\n\r\n";
  std::string why;
  const auto read = ReadProxyHeaderFrom(received, why);
  ASSERT_TRUE(read) << why;
  EXPECT_EQ(read->version, c.version == ProxyVersion::kV1 ? 1 : 2);
  EXPECT_EQ(read->family, c.family);
  EXPECT_EQ(read->sourceIP, c.source);
  EXPECT_EQ(read->destinationIP, c.destination);
  EXPECT_EQ(read->sourcePort, c.endpoints.clientPort);
  EXPECT_EQ(read->destinationPort, c.endpoints.localPort);
  EXPECT_EQ(read->size, header->size());
}

constexpr ProxyEndpoints kV4{"192.0.2.7", 51000, "10.0.0.1", 8080};
constexpr ProxyEndpoints kV6{"2001:db8:0:0:0:0:0:7", 65535, "2001:db8::1", 1};
constexpr ProxyEndpoints kScoped{"fe80::7%eth0", 40000, "fe80::1%2", 443};
constexpr ProxyEndpoints kMapped{"::ffff:127.0.0.2", 50123, "::ffff:127.0.0.1", 9000};

INSTANTIATE_TEST_SUITE_P(
    BothVersions, ProxyHeaderTest,
    ::testing::Values(
        HeaderCase{"V1IPv4", ProxyVersion::kV1, kV4, "TCP4", "192.0.2.7", "10.0.0.1"},
        HeaderCase{"V2IPv4", ProxyVersion::kV2, kV4, "TCP4", "192.0.2.7", "10.0.0.1"},
        HeaderCase{"V1IPv6", ProxyVersion::kV1, kV6, "TCP6", "2001:db8::7", "2001:db8::1"},
        HeaderCase{"V2IPv6", ProxyVersion::kV2, kV6, "TCP6", "2001:db8::7", "2001:db8::1"},
        HeaderCase{"V1Scoped", ProxyVersion::kV1, kScoped, "TCP6", "fe80::7", "fe80::1"},
        HeaderCase{"V2Scoped", ProxyVersion::kV2, kScoped, "TCP6", "fe80::7", "fe80::1"},
        HeaderCase{"V1Mapped", ProxyVersion::kV1, kMapped, "TCP4", "127.0.0.2", "127.0.0.1"},
        HeaderCase{"V2Mapped", ProxyVersion::kV2, kMapped, "TCP4", "127.0.0.2", "127.0.0.1"}),
    [](const ::testing::TestParamInfo<HeaderCase>& named) {
      return std::string(named.param.name);
    });

// The exact bytes, for one header of each version and family: the reader
// above shares no code with the writer, but both could share a mistake.
TEST(ProxyHeaderBytesTest, AreExactlyTheProtocols) {
  using namespace std::string_literals;
  EXPECT_EQ(BuildProxyHeader(ProxyVersion::kV1, kV4),
            "PROXY TCP4 192.0.2.7 10.0.0.1 51000 8080\r\n");
  EXPECT_EQ(BuildProxyHeader(ProxyVersion::kV1, kV6),
            "PROXY TCP6 2001:db8::7 2001:db8::1 65535 1\r\n");
  EXPECT_EQ(BuildProxyHeader(ProxyVersion::kV1, kMapped),
            "PROXY TCP4 127.0.0.2 127.0.0.1 50123 9000\r\n");
  const std::string signature = "\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A"s;
  EXPECT_EQ(BuildProxyHeader(ProxyVersion::kV2, kV4),
            signature + "\x21\x11\x00\x0C"s + "\xC0\x00\x02\x07"s + "\x0A\x00\x00\x01"s +
                "\xC7\x38"s + "\x1F\x90"s);
  EXPECT_EQ(BuildProxyHeader(ProxyVersion::kV2, kMapped),
            signature + "\x21\x11\x00\x0C"s + "\x7F\x00\x00\x02"s + "\x7F\x00\x00\x01"s +
                "\xC3\xCB"s + "\x23\x28"s);
  const std::string v6Source = "\x20\x01\x0D\xB8"s + std::string(11, '\0') + "\x07"s;
  const std::string v6Local = "\x20\x01\x0D\xB8"s + std::string(11, '\0') + "\x01"s;
  EXPECT_EQ(BuildProxyHeader(ProxyVersion::kV2, kV6),
            signature + "\x21\x21\x00\x24"s + v6Source + v6Local + "\xFF\xFF"s + "\x00\x01"s);
}

TEST(ProxyHeaderBytesTest, NoneIsNoBytes) {
  EXPECT_EQ(BuildProxyHeader(ProxyVersion::kNone, kV4), "");
  // Not even the ends are looked at.
  EXPECT_EQ(BuildProxyHeader(ProxyVersion::kNone, ProxyEndpoints{}), "");
}

// Ends that cannot be named are refused, never sent as a header that names
// the relay or nobody.
TEST(ProxyHeaderBytesTest, RefusesEndsItCannotName) {
  const ProxyEndpoints cases[] = {
      {"localhost", 1000, "127.0.0.1", 80},  // a name
      {"127.0.0.1", 1000, "", 80},           // a local end the system did not tell
      {"127.0.0.1", 1000, "0.0.0.0", 80},    // a listening wildcard, not a connection's end
      {"::1", 1000, "::", 80},
      {"2001:db8::7", 1000, "10.0.0.1", 80},  // families differ
      {"::ffff:10.0.0.2", 1000, "::1", 80},   // a mapped client on a plain IPv6 end
      {"127.0.0.1", 70000, "127.0.0.1", 80},  // no port
      {"127.0.0.1", 1000, "127.0.0.1", -1},
  };
  for (const ProxyEndpoints& ends : cases) {
    for (const ProxyVersion version : {ProxyVersion::kV1, ProxyVersion::kV2}) {
      EXPECT_FALSE(BuildProxyHeader(version, ends)) << ends.clientIP << " " << ends.clientPort
                                                    << " " << ends.localIP << " " << ends.localPort;
    }
  }
}

}  // namespace
}  // namespace kestro
