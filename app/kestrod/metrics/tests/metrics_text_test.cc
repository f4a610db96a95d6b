/*
 * Checks the text that MetricsExposition writes, by counting a known history into ProgramCounters
 * and the counters of its mappings and comparing the result. The tests share a pattern: make a
 * program, add mappings, keep their shared pointers for as long as their series should appear,
 * count, then render. Whole-text equality pins the TCP families, single-line lookups cover UDP,
 * escaping and merged mappings, and promtool, where installed, judges the format independently.
 * Releasing a mapping's pointer is how a test stops it, so the lifetime of these locals matters as
 * much as the calls made on them.
 */
#include "app/kestrod/metrics/metrics_text.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kestro {
namespace {

// Counts a known history into a mapping.
void Count(MappingCounters& mapping, int accepted, int ended, int refused) {
  // Accepts come before ends, so the open count, accepted less ended, does not pass through a
  // negative value.
  for (int i = 0; i < accepted; ++i) mapping.Accepted();
  // Each ended connection adds 1000 bytes received and 250 sent, unequal on purpose of telling the
  // two directions apart: three ends give 3000 and 750.
  for (int i = 0; i < ended; ++i) mapping.Ended(1000, 250);
  for (int i = 0; i < refused; ++i) mapping.Refused();
}

// Compares the entire exposition, so the order of families, of mappings within a family and of
// labels is pinned, along with the help texts. A new family or a reworded help line has to be
// added to the expected text too.
TEST(MetricsTextTest, WritesEveryFamilyForKnownCounters) {
  const auto program = std::make_shared<ProgramCounters>();
  // These two numbers become the active and failed gauges as given. They are not counted from the
  // mappings added below: three are added, yet the gauge is expected to say 2.
  program->Applied(2, 1);
  program->Reloaded();
  program->Reloaded();
  const auto web = ProgramCounters::AddMapping(program, {"", 8080, "10.0.0.5", 80});
  const auto ssh = ProgramCounters::AddMapping(program, {"::1", 2222, "db.example", 22});
  // Five accepted and three ended leave 2 open. The two refused are counted apart and change
  // neither the accepted nor the open figure.
  Count(*web, 5, 3, 2);
  // A failed connect to the remote is a separate family from a client refused by the rules, so
  // this kRefused does not raise the 2 refusals counted above.
  web->ConnectFailed(ConnectFailure::kRefused);
  web->ConnectFailed(ConnectFailure::kTimedOut);
  // A dropped client has a counter of its own: the accepted 5 and the open 2 stay as they were.
  web->Dropped();
  Count(*ssh, 1, 1, 0);
  ssh->ConnectFailed(ConnectFailure::kUnreachable);
  // Two of the same reason show that a reason counts up and is not merely flagged; the expected
  // series ends in 2.
  ssh->ConnectFailed(ConnectFailure::kOther);
  ssh->ConnectFailed(ConnectFailure::kOther);
  auto stopped = ProgramCounters::AddMapping(program, {"", 9000, "10.0.0.6", 90});
  Count(*stopped, 4, 4, 1);
  // The local pointer is the last owner, so this ends the mapping's own series, while the
  // program's totals keep its share: 5 + 1 + 4 = 10 accepted and 2 + 0 + 1 = 3 refused.
  stopped.reset();  // in the program's totals only

  // The labels are held without their braces, so that the connect failure series can append a
  // reason label before the closing one.
  const std::string web_ =
      R"(local_host="",local_port="8080",remote_host="10.0.0.5",remote_port="80")";
  const std::string ssh_ =
      R"(local_host="::1",local_port="2222",remote_host="db.example",remote_port="22")";
  // Reasons that did not occur are expected as series of value 0, and no UDP family appears at
  // all, since no UDP mapping was added.
  const std::string expected =
      "# HELP kestrod_mappings_active Mappings that started at the last start or reload.\n"
      "# TYPE kestrod_mappings_active gauge\n"
      "kestrod_mappings_active 2\n"
      "# HELP kestrod_mappings_failed Mappings that could not start at the last start or "
      "reload.\n"
      "# TYPE kestrod_mappings_failed gauge\n"
      "kestrod_mappings_failed 1\n"
      "# HELP kestrod_reloads_total Reloads that applied the settings file.\n"
      "# TYPE kestrod_reloads_total counter\n"
      "kestrod_reloads_total 2\n"
      "# HELP kestrod_program_connections_accepted_total Client connections accepted over "
      "every mapping since the start.\n"
      "# TYPE kestrod_program_connections_accepted_total counter\n"
      "kestrod_program_connections_accepted_total 10\n"
      "# HELP kestrod_program_connections_refused_total Client connections the access rules "
      "refused since the start.\n"
      "# TYPE kestrod_program_connections_refused_total counter\n"
      "kestrod_program_connections_refused_total 3\n"
      "# HELP kestrod_connections_open Client connections of the mapping open now.\n"
      "# TYPE kestrod_connections_open gauge\n"
      "kestrod_connections_open{" +
      web_ +
      "} 2\n"
      "kestrod_connections_open{" +
      ssh_ +
      "} 0\n"
      "# HELP kestrod_connections_accepted_total Client connections the mapping accepted.\n"
      "# TYPE kestrod_connections_accepted_total counter\n"
      "kestrod_connections_accepted_total{" +
      web_ +
      "} 5\n"
      "kestrod_connections_accepted_total{" +
      ssh_ +
      "} 1\n"
      "# HELP kestrod_connections_refused_total Client connections of the mapping that the "
      "access rules refused, or that came from this program's own relays (a loop).\n"
      "# TYPE kestrod_connections_refused_total counter\n"
      "kestrod_connections_refused_total{" +
      web_ +
      "} 2\n"
      "kestrod_connections_refused_total{" +
      ssh_ +
      "} 0\n"
      "# HELP kestrod_connections_dropped_total Client connections of the mapping closed "
      "unserved: no thread could be had for them.\n"
      "# TYPE kestrod_connections_dropped_total counter\n"
      "kestrod_connections_dropped_total{" +
      web_ +
      "} 1\n"
      "kestrod_connections_dropped_total{" +
      ssh_ +
      "} 0\n"
      "# HELP kestrod_connect_failures_total Connects of the mapping to its remote host that "
      "failed, by reason.\n"
      "# TYPE kestrod_connect_failures_total counter\n"
      "kestrod_connect_failures_total{" +
      web_ +
      ",reason=\"refused\"} 1\n"
      "kestrod_connect_failures_total{" +
      web_ +
      ",reason=\"unreachable\"} 0\n"
      "kestrod_connect_failures_total{" +
      web_ +
      ",reason=\"timed_out\"} 1\n"
      "kestrod_connect_failures_total{" +
      web_ +
      ",reason=\"other\"} 0\n"
      "kestrod_connect_failures_total{" +
      ssh_ +
      ",reason=\"refused\"} 0\n"
      "kestrod_connect_failures_total{" +
      ssh_ +
      ",reason=\"unreachable\"} 1\n"
      "kestrod_connect_failures_total{" +
      ssh_ +
      ",reason=\"timed_out\"} 0\n"
      "kestrod_connect_failures_total{" +
      ssh_ +
      ",reason=\"other\"} 2\n"
      "# HELP kestrod_received_bytes_total Bytes received from the mapping's clients and "
      "relayed, added when a connection ends.\n"
      "# TYPE kestrod_received_bytes_total counter\n"
      "kestrod_received_bytes_total{" +
      web_ +
      "} 3000\n"
      "kestrod_received_bytes_total{" +
      ssh_ +
      "} 1000\n"
      "# HELP kestrod_sent_bytes_total Bytes relayed to the mapping's clients, added when a "
      "connection ends.\n"
      "# TYPE kestrod_sent_bytes_total counter\n"
      "kestrod_sent_bytes_total{" +
      web_ +
      "} 750\n"
      "kestrod_sent_bytes_total{" +
      ssh_ + "} 250\n";
  EXPECT_EQ(MetricsExposition(*program), expected);
}

// The first series of the exposition that has `family` in it.
std::string LineOf(const std::string& exposition, const std::string& family) {
  // Returns the line without its newline, or an empty string when the family has no series, which
  // then fails the caller's comparison.
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    // The match must start the line, which passes over the HELP and TYPE lines, and the brace ends
    // the name, so a family whose name merely begins with this one is not taken for it.
    if (line.rfind(family + "{", 0) == 0) return line;
  }
  return "";
}

TEST(MetricsTextTest, UdpFamiliesOnlyWhereUdpIsRelayed) {
  const auto program = std::make_shared<ProgramCounters>();
  // The bare prefix is searched for, so a HELP or TYPE line without any series would fail this as
  // well.
  EXPECT_EQ(MetricsExposition(*program).find("kestrod_udp_"), std::string::npos);
  auto udp = std::make_shared<DatagramCounters>();
  // The caller makes these counters and hands them over, unlike the TCP mappings, which AddMapping
  // creates. The pointer is not const because the test releases it at the end.
  program->AddDatagramMapping({"", 53, "127.0.0.1", 5353}, udp);
  udp->SessionMade();
  udp->SessionMade();
  // Two sessions made and one evicted give 1 open, 2 in total and 1 evicted.
  udp->SessionEnded(SessionEnd::kEvicted);
  // The first number is datagrams and the second bytes: 4 datagrams of 200 bytes together, not 200
  // each.
  udp->FromClients(4, 200);
  udp->ToClients(3, 900);
  udp->Refused();
  udp->Lost(DatagramLoss::kTruncated);
  udp->Unreachable(2);
  const std::string text = MetricsExposition(*program);
  // The closing brace is left off, so each line below can either close the labels or add a reason
  // first.
  const std::string labels =
      "{local_host=\"\",local_port=\"53\",remote_host=\"127.0.0.1\","
      "remote_port=\"5353\"";
  for (const std::string& line : std::vector<std::string>{
           "kestrod_udp_sessions_open" + labels + "} 1",
           "kestrod_udp_sessions_total" + labels + "} 2",
           "kestrod_udp_sessions_evicted_total" + labels + "} 1",
           "kestrod_udp_received_datagrams_total" + labels + "} 4",
           "kestrod_udp_received_bytes_total" + labels + "} 200",
           "kestrod_udp_sent_datagrams_total" + labels + "} 3",
           "kestrod_udp_sent_bytes_total" + labels + "} 900",
           "kestrod_udp_datagrams_refused_total" + labels + "} 1",
           "kestrod_udp_remote_unreachable_total" + labels + "} 2",
           "kestrod_udp_datagrams_dropped_total" + labels + ",reason=\"truncated\"} 1",
           "kestrod_udp_datagrams_dropped_total" + labels + ",reason=\"no_session\"} 0",
       }) {
    // The newlines around the line make it match whole: a value of 1 cannot be satisfied by a
    // series that says 12.
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  // A stopped mapping leaves with its counters.
  udp.reset();
  // With the last owner gone the families vanish too, headings included, not just their series.
  EXPECT_EQ(MetricsExposition(*program).find("kestrod_udp_"), std::string::npos);
}

// The remote host is the label under test, because it can hold text that is not an address.
// Backslash, quote and newline are escaped, valid UTF-8 passes through, and invalid bytes are
// replaced.
TEST(MetricsTextTest, EscapesLabelValues) {
  struct Case {
    std::string host;
    std::string written;
  };
  // The literals with a byte followed by "byte" are split in two because a hex escape takes every
  // hex digit after it, and the b would be read as part of it. The last case ends inside a
  // two-byte sequence, and the lone lead byte becomes one replacement character.
  const std::vector<Case> cases = {
      {"plain.example", "plain.example"},
      {R"(back\slash)", R"(back\\slash)"},
      {R"(a "quoted" name)", R"(a \"quoted\" name)"},
      {"two\nlines", R"(two\nlines)"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // UTF-8 stays as it is
      {"bad\xFF"
       "byte",
       "bad\xEF\xBF\xBD"
       "byte"},  // not UTF-8: U+FFFD
      {"cut\xC3", "cut\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    const auto program = std::make_shared<ProgramCounters>();
    // The pointer has to be held through the rendering: dropped at once, the mapping would have no
    // series and LineOf would return an empty string.
    const auto mapping = ProgramCounters::AddMapping(program, {"", 1, c.host, 2});
    EXPECT_EQ(LineOf(MetricsExposition(*program), "kestrod_connections_open"),
              R"(kestrod_connections_open{local_host="",local_port="1",remote_host=")" + c.written +
                  R"(",remote_port="2"} 0)")
        << c.host;
  }
}

// A mapping counted twice at once, by a mapper going and its successor,
// is one series: the format allows no series twice.
TEST(MetricsTextTest, AddsUpTheCountersOfOneMapping) {
  // Both mappings have the same four label values, so separate series would be indistinguishable
  // to a reader.
  const auto program = std::make_shared<ProgramCounters>();
  const auto going = ProgramCounters::AddMapping(program, {"", 1, "10.0.0.1", 2});
  const auto coming = ProgramCounters::AddMapping(program, {"", 1, "10.0.0.1", 2});
  Count(*going, 3, 1, 0);
  Count(*coming, 2, 0, 0);
  const std::string exposition = MetricsExposition(*program);
  const std::string labels =
      R"({local_host="",local_port="1",remote_host="10.0.0.1",remote_port="2"})";
  // The sums run over both: (3 - 1) + (2 - 0) = 4 open, and 3 + 2 = 5 accepted.
  EXPECT_EQ(LineOf(exposition, "kestrod_connections_open"),
            "kestrod_connections_open" + labels + " 4");
  EXPECT_EQ(LineOf(exposition, "kestrod_connections_accepted_total"),
            "kestrod_connections_accepted_total" + labels + " 5");
}

// What `promtool check metrics` says of `exposition`, and whether it
// passed.
struct Verdict {
  bool passed = false;
  std::string said;
};

// Runs the checker through the shell with the exposition on its standard input, and keeps what it
// prints on either stream for the failure message. Trouble before the run also comes back as not
// passed, with a text that says so.
Verdict CheckWithPromtool(const std::string& exposition) {
  // These are writable arrays, not pointers to literals, because mkstemp writes the name it chose
  // over the six X characters.
  char in[] = "/tmp/kestrod-exposition-XXXXXX";
  char out[] = "/tmp/kestrod-promtool-XXXXXX";
  const int inFd = ::mkstemp(in);
  const int outFd = ::mkstemp(out);
  // Just the names are needed from here on, as the files are opened again by name; either call may
  // have failed on its own, so each descriptor is tested.
  if (inFd >= 0) ::close(inFd);
  if (outFd >= 0) ::close(outFd);
  Verdict verdict;
  if (inFd >= 0 && outFd >= 0) {
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the command reads it.
    std::ofstream(in, std::ios::binary) << exposition;
    // The exposition, with its quotes and newlines, goes through the file and stays out of the
    // command line, where the shell would interpret it.
    const std::string command =
        std::string("/usr/bin/promtool check metrics <") + in + " >" + out + " 2>&1";
    const int status = std::system(command.c_str());
    std::stringstream said;
    said << std::ifstream(out).rdbuf();
    // The status from system is a wait status, not an exit code: -1 means no child could be run,
    // and a child ended by a signal has no exit code to look at. Passing takes a normal exit with
    // 0.
    verdict = {status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0, said.str()};
  } else {
    verdict.said = "no files for promtool";
  }
  // After a partial failure one file may still exist, so each is removed on its own condition.
  if (inFd >= 0) ::unlink(in);
  if (outFd >= 0) ::unlink(out);
  return verdict;
}

TEST(MetricsTextTest, PromtoolAcceptsTheExposition) {
  // A machine without the tool skips this test rather than failing it; the tests above cover the
  // text without it.
  if (::access("/usr/bin/promtool", X_OK) != 0) {
    GTEST_SKIP() << "no /usr/bin/promtool (scripts/setup.sh installs it)";
  }
  const auto program = std::make_shared<ProgramCounters>();
  // A program with no mappings must still give a valid exposition, made of the program-wide
  // families.
  EXPECT_TRUE(CheckWithPromtool(MetricsExposition(*program)).passed) << "without mappings";

  program->Applied(2, 0);
  program->Reloaded();
  const auto web = ProgramCounters::AddMapping(program, {"", 8080, "10.0.0.5", 80});
  // One mapping gathers the hard label values: an interface suffix, quotes, a backslash, a newline
  // and a byte that is not UTF-8.
  const auto odd = ProgramCounters::AddMapping(
      program, {"fe80::1%eth0", 8443, "a \"quoted\\\" name\nand \xFF more", 443});
  Count(*web, 7, 5, 1);
  Count(*odd, 2, 2, 0);
  odd->ConnectFailed(ConnectFailure::kRefused);
  // A UDP mapping on the same port as a TCP one: families of its own.
  const auto udp = std::make_shared<DatagramCounters>();
  udp->SessionMade();
  udp->FromClients(3, 120);
  udp->Lost(DatagramLoss::kSendFailed);
  // The addresses and ports equal those of the web mapping, so these series differ from its series
  // by family name alone.
  program->AddDatagramMapping({"", 8080, "10.0.0.5", 80}, udp);
  const Verdict verdict = CheckWithPromtool(MetricsExposition(*program));
  EXPECT_TRUE(verdict.passed) << verdict.said << "\n" << MetricsExposition(*program);
}

}  // namespace
}  // namespace kestro
