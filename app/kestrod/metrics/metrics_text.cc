/*
 * Renders the program's counters as one text exposition. MetricsExposition first folds the TCP
 * mappings into samples, one for each distinct label set, then appends the program totals, the
 * per-mapping families and the connect failures to one string; UDP mappings go through the same
 * grouping and writing templates with their own sample type. Tables of Family entries tie a
 * metric's name, type and help to the sample field that holds its value, so the writers need no
 * code per metric. Nothing is kept between calls.
 */
#include "app/kestrod/metrics/metrics_text.h"

#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

namespace kestro {

namespace {

// Label values in the order of ConnectFailure.
constexpr std::array<std::string_view, kConnectFailureKinds> kReasons = {"refused", "unreachable",
                                                                         "timed_out", "other"};

// One mapping's series: its labels and what it counts.
struct Sample {
  std::string labels;  // local_host="...",local_port="...",...
  std::int64_t open = 0;
  std::int64_t accepted = 0;
  std::int64_t refused = 0;
  std::int64_t dropped = 0;
  // Indexed by the numeric value of ConnectFailure, as is kReasons.
  std::array<std::int64_t, kConnectFailureKinds> failures{};
  std::int64_t fromClients = 0;
  std::int64_t toClients = 0;
};

// Whether text[at...] starts a well-formed UTF-8 sequence; its length then.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
  // char may be signed, and then a byte such as 0xE2 would be negative and fail the range tests
  // below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  // These bound the second byte only. Some lead bytes narrow them below, while later bytes use the
  // full 0x80 to 0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF are continuation bytes, so
  // they fall through to the 0 at the end of the chain.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed; this test also keeps the reads
  // below inside the text.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  // The second byte is done. For E2 82 AC the lead gives length 3, 82 lies in 80 to BF, and this
  // loop checks AC, so the result is 3.
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

// A label value as the format writes it between quotes. A host name comes
// from the settings file as written; bytes that are not UTF-8, which a
// scraper would reject along with the whole exposition, become U+FFFD.
void AppendLabelValue(std::string& out, std::string_view value) {
  for (std::size_t at = 0; at < value.size();) {
    const std::size_t length = Utf8Length(value, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so good text after a bad byte survives: 'a', 0xFF, 'b' becomes
      // 'a', U+FFFD, 'b'.
      ++at;
      continue;
    }
    // Testing the first byte is enough: in a longer sequence it is at least 0xC2 and matches none
    // of the escaped characters.
    switch (value[at]) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.append(value.substr(at, length));
    }
    at += length;
  }
}

void AppendLabel(std::string& out, std::string_view name, std::string_view value) {
  // A comma is needed only after an earlier label, so out must hold nothing but labels. Adding
  // reason "other" to local_port="80" gives local_port="80",reason="other".
  if (!out.empty()) out += ',';
  out += name;
  out += "=\"";
  AppendLabelValue(out, value);
  out += '"';
}

// The result is both the text written between the braces and the key by which Grouped merges
// counters, so mappings whose four parts render alike share one series.
std::string LabelsOf(const MappingName& name) {
  std::string labels;
  AppendLabel(labels, "local_host", name.localHost);
  AppendLabel(labels, "local_port", std::to_string(name.localPort));
  AppendLabel(labels, "remote_host", name.remoteHost);
  AppendLabel(labels, "remote_port", std::to_string(name.remotePort));
  return labels;
}

// One series per mapping, in the order the mappings were added. Two
// counters of the same mapping can be alive at once (a mapper going while
// its successor starts); they are added up, since a scraper rejects an
// exposition that has the same series twice. `add` adds one mapping's
// counters to its sample.
template <typename SampleOf, typename Mapping, typename NameOf, typename Add>
std::vector<SampleOf> Grouped(const std::vector<Mapping>& mappings, NameOf nameOf, Add add) {
  std::vector<SampleOf> samples;
  // Maps a label text to an index into samples. An index stays valid when the vector grows, where
  // a pointer or reference to an element might not.
  std::map<std::string, std::size_t> byLabels;
  for (const Mapping& mapping : mappings) {
    std::string labels = LabelsOf(nameOf(mapping));
    // samples.size() is the index the next element will get, and it is stored only for a new key.
    // For mappings A, B, A the indexes are 0, 1 and 0 again, which leaves two samples.
    const auto [found, added] = byLabels.try_emplace(labels, samples.size());
    // The key was copied into the map, so labels can be moved here. The braces set the first
    // member, so labels must stay first in SampleOf; the numbers start at 0.
    if (added) samples.push_back({std::move(labels)});
    add(samples[found->second], mapping);
  }
  return samples;
}

// Counters are read one after another while relays may go on counting, so the fields of a sample
// need not belong to one instant.
std::vector<Sample> SamplesOf(const ProgramCounters& counters) {
  return Grouped<Sample>(
      counters.Mappings(), [](const auto& mapping) { return mapping->Name(); },
      [](Sample& sample, const auto& mapping) {
        // Added, not assigned, because a second counter object with the same labels lands in the
        // same sample.
        sample.open += mapping->Open();
        sample.accepted += mapping->AcceptedTotal();
        sample.refused += mapping->RefusedTotal();
        sample.dropped += mapping->DroppedTotal();
        for (std::size_t kind = 0; kind < kConnectFailureKinds; ++kind) {
          // The cast needs the ConnectFailure values to run from 0 to kConnectFailureKinds - 1.
          sample.failures[kind] += mapping->ConnectFailures(static_cast<ConnectFailure>(kind));
        }
        sample.fromClients += mapping->BytesFromClients();
        sample.toClients += mapping->BytesToClients();
      });
}

// Written once per family, ahead of its series. The help goes out unescaped, so it must hold no
// line break or backslash.
void AppendHeader(std::string& out, std::string_view family, std::string_view type,
                  std::string_view help) {
  out.append("# HELP ").append(family).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(family).append(" ").append(type).append("\n");
}

void AppendSeries(std::string& out, std::string_view family, std::string_view labels,
                  std::int64_t value) {
  out.append(family);
  // Program-wide values have no labels and get no braces, as in "kestrod_reloads_total 3".
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(std::to_string(value)).append("\n");
}

// A family with one series per mapping, of samples of type SampleOf.
template <typename SampleOf>
struct Family {
  std::string_view name;
  std::string_view type;
  std::string_view help;
  std::int64_t SampleOf::*value;
};
using MappingFamily = Family<Sample>;

// Table order is output order. A new entry needs a matching field in Sample and a line in
// SamplesOf that fills it.
constexpr std::array<MappingFamily, 4> kConnectionFamilies = {{
    {"kestrod_connections_open", "gauge", "Client connections of the mapping open now.",
     &Sample::open},
    {"kestrod_connections_accepted_total", "counter", "Client connections the mapping accepted.",
     &Sample::accepted},
    {"kestrod_connections_refused_total", "counter",
     "Client connections of the mapping that the access rules refused, or that came from this "
     "program's own relays (a loop).",
     &Sample::refused},
    {"kestrod_connections_dropped_total", "counter",
     "Client connections of the mapping closed unserved: no thread could be had for them.",
     &Sample::dropped},
}};

// Apart from kConnectionFamilies, since MetricsExposition writes the connect failures between the
// two.
constexpr std::array<MappingFamily, 2> kByteFamilies = {{
    {"kestrod_received_bytes_total", "counter",
     "Bytes received from the mapping's clients and relayed, added when a connection ends.",
     &Sample::fromClients},
    {"kestrod_sent_bytes_total", "counter",
     "Bytes relayed to the mapping's clients, added when a connection ends.", &Sample::toClients},
}};

template <typename SampleOf>
void AppendMappingFamily(std::string& out, const Family<SampleOf>& family,
                         const std::vector<SampleOf>& samples) {
  // With no samples the header still goes out, so a TCP family is announced even when no mapping
  // exists.
  AppendHeader(out, family.name, family.type, family.help);
  for (const SampleOf& sample : samples) {
    AppendSeries(out, family.name, sample.labels, sample.*family.value);
  }
}

// A counter family with one series per mapping and reason.
template <typename SampleOf, std::size_t N>
void AppendByReason(std::string& out, std::string_view family, std::string_view help,
                    const std::vector<SampleOf>& samples,
                    std::array<std::int64_t, N> SampleOf::*values,
                    const std::array<std::string_view, N>& reasons) {
  AppendHeader(out, family, "counter", help);
  for (const SampleOf& sample : samples) {
    for (std::size_t kind = 0; kind < N; ++kind) {
      // A fresh copy for each reason; appending to one string would pile up several reason labels.
      std::string labels = sample.labels;
      AppendLabel(labels, "reason", reasons[kind]);
      AppendSeries(out, family, labels, (sample.*values)[kind]);
    }
  }
}

void AppendProgramFamily(std::string& out, std::string_view family, std::string_view type,
                         std::string_view help, std::int64_t value) {
  AppendHeader(out, family, type, help);
  AppendSeries(out, family, {}, value);
}

// One UDP mapping's series.
struct DatagramSample {
  // First member for the same reason as in Sample: Grouped initialises it by position.
  std::string labels;
  std::int64_t open = 0;
  std::int64_t made = 0;
  std::int64_t evicted = 0;
  std::int64_t toRemote = 0;
  std::int64_t bytesToRemote = 0;
  std::int64_t toClients = 0;
  std::int64_t bytesToClients = 0;
  std::int64_t refused = 0;
  std::int64_t unreachable = 0;
  std::array<std::int64_t, kDatagramLossKinds> lost{};
};

// Label values in the order of DatagramLoss.
constexpr std::array<std::string_view, kDatagramLossKinds> kLosses = {"truncated", "send_failed",
                                                                      "no_session"};

std::vector<DatagramSample> DatagramSamplesOf(const ProgramCounters& counters) {
  return Grouped<DatagramSample>(
      counters.DatagramMappings(), [](const auto& mapping) { return mapping.name; },
      [](DatagramSample& sample, const auto& mapping) {
        const DatagramCounters& c = *mapping.counters;
        sample.open += c.Open();
        sample.made += c.Made();
        sample.evicted += c.Evicted();
        sample.toRemote += c.DatagramsToRemote();
        sample.bytesToRemote += c.BytesToRemote();
        sample.toClients += c.DatagramsToClients();
        sample.bytesToClients += c.BytesToClients();
        sample.refused += c.RefusedTotal();
        sample.unreachable += c.UnreachableTotal();
        for (std::size_t kind = 0; kind < kDatagramLossKinds; ++kind) {
          sample.lost[kind] += c.LostTotal(static_cast<DatagramLoss>(kind));
        }
      });
}

using DatagramFamily = Family<DatagramSample>;

constexpr std::array<DatagramFamily, 9> kDatagramFamilies = {{
    {"kestrod_udp_sessions_open", "gauge", "UDP sessions of the mapping open now.",
     &DatagramSample::open},
    {"kestrod_udp_sessions_total", "counter", "UDP sessions the mapping made.",
     &DatagramSample::made},
    {"kestrod_udp_sessions_evicted_total", "counter",
     "UDP sessions ended to make room for a new client at the session cap.",
     &DatagramSample::evicted},
    {"kestrod_udp_received_datagrams_total", "counter",
     "Datagrams from the mapping's UDP clients relayed to the remote.", &DatagramSample::toRemote},
    {"kestrod_udp_received_bytes_total", "counter",
     "Bytes of the datagrams from the mapping's UDP clients relayed to the remote.",
     &DatagramSample::bytesToRemote},
    {"kestrod_udp_sent_datagrams_total", "counter",
     "Datagrams from the remote relayed to the mapping's UDP clients.", &DatagramSample::toClients},
    {"kestrod_udp_sent_bytes_total", "counter",
     "Bytes of the datagrams from the remote relayed to the mapping's UDP clients.",
     &DatagramSample::bytesToClients},
    {"kestrod_udp_datagrams_refused_total", "counter",
     "Datagrams of UDP clients that the access rules refused.", &DatagramSample::refused},
    {"kestrod_udp_remote_unreachable_total", "counter",
     "Errors the remote host reported for datagrams sent to it (ICMP unreachable).",
     &DatagramSample::unreachable},
}};

void AppendDatagramFamilies(std::string& out, const ProgramCounters& counters) {
  const std::vector<DatagramSample> samples = DatagramSamplesOf(counters);
  if (samples.empty()) return;  // no UDP relayed: no UDP families
  for (const DatagramFamily& family : kDatagramFamilies) {
    AppendMappingFamily(out, family, samples);
  }
  AppendByReason(out, "kestrod_udp_datagrams_dropped_total",
                 "Datagrams of the mapping lost on their way, by reason.", samples,
                 &DatagramSample::lost, kLosses);
}

}  // namespace

std::string MetricsExposition(const ProgramCounters& counters) {
  // Taken before the program totals are read, so under load a total may already count a connection
  // that the mappings' series do not show yet.
  const std::vector<Sample> samples = SamplesOf(counters);
  std::string out;
  AppendProgramFamily(out, "kestrod_mappings_active", "gauge",
                      "Mappings that started at the last start or reload.",
                      counters.MappingsActive());
  AppendProgramFamily(out, "kestrod_mappings_failed", "gauge",
                      "Mappings that could not start at the last start or reload.",
                      counters.MappingsFailed());
  AppendProgramFamily(out, "kestrod_reloads_total", "counter",
                      "Reloads that applied the settings file.", counters.Reloads());
  AppendProgramFamily(out, "kestrod_program_connections_accepted_total", "counter",
                      "Client connections accepted over every mapping since the start.",
                      counters.AcceptedTotal());
  AppendProgramFamily(out, "kestrod_program_connections_refused_total", "counter",
                      "Client connections the access rules refused since the start.",
                      counters.RefusedTotal());
  for (const MappingFamily& family : kConnectionFamilies) {
    AppendMappingFamily(out, family, samples);
  }
  AppendByReason(out, "kestrod_connect_failures_total",
                 "Connects of the mapping to its remote host that failed, by reason.", samples,
                 &Sample::failures, kReasons);
  for (const MappingFamily& family : kByteFamilies) AppendMappingFamily(out, family, samples);
  AppendDatagramFamilies(out, counters);
  return out;
}

}  // namespace kestro
