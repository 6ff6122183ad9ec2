// End-to-end with real exporters: softflowd, fprobe and pmacctd turn a capture of known
// traffic into NetFlow v5, NetFlow v9, IPFIX and sFlow datagrams, and the real collector
// reads them. Each case runs in a network namespace of its own: the capture is replayed with
// tcpreplay onto one end of a veth pair, the exporter listens on the other end and sends
// to the collector on the namespace's 127.0.0.1. The figures the collector must show are
// read from the capture file by tshark, and the exporter's datagrams are recorded on the
// namespace's loopback by dumpcap. Needs root, iproute2, tcpreplay, tshark (with dumpcap)
// and the exporter; without one of them the case is skipped and says why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "netns_harness.h"
#include "testing/packet_builders.h"
#include "traffic_pcap.h"

namespace halvex {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr char kListen[] = "127.0.0.1:2055";
constexpr char kBusiest[] = "198.51.100.0/24";
constexpr char kSecond[] = "203.0.113.0/24";
constexpr double kSynThresholdPPS = 1;
constexpr double kHighPPS = 1000;

enum class Probe { kSoftflowd, kFprobe, kPmacctd };
enum class Format { kV5, kV9, kIpfix, kSflow };

struct Case {
  const char* name;
  Probe probe;
  Format format;
  // softflowd and fprobe: flags added to the command line; pmacctd: lines added to its
  // configuration.
  std::vector<std::string> extra;
  // False where the exporter states its flow times in a form that gives the collector none.
  bool times = true;
  // softflowd: every flow is expired by its control socket once the traffic is through;
  // false leaves expiry to the timeouts in `extra`.
  bool expire_all = true;
};

// `flags` and softflowd timeouts short enough for the collector's export age: flows leave
// 1 to 2 s after their last packet.
std::vector<std::string> withShortTimeouts(std::vector<std::string> flags) {
  for (const char* t : {"general=1", "tcp=1", "tcp.rst=1", "tcp.fin=1", "udp=1", "icmp=1",
                        "maxlife=3", "expint=1"}) {
    flags.insert(flags.end(), {"-t", t});
  }
  return flags;
}

// A NetFlow v5 datagram holds at most 30 records; fprobe sends one when it is full, or 5 s
// after the last flow entered it.
constexpr uint32_t kV5RecordsPerDatagram = 30;

const Case kCases[] = {
    {"softflowd_v5", Probe::kSoftflowd, Format::kV5, {"-v", "5"}},
    {"softflowd_v9", Probe::kSoftflowd, Format::kV9, {"-v", "9"}},
    {"softflowd_v9_timeouts", Probe::kSoftflowd, Format::kV9, withShortTimeouts({"-v", "9"}), true,
     false},
    // Uptime-relative times (elements 21 and 22) without an uptime in the IPFIX header.
    {"softflowd_ipfix_uptime_times", Probe::kSoftflowd, Format::kIpfix, {"-v", "10"}, false},
    {"softflowd_ipfix_milli", Probe::kSoftflowd, Format::kIpfix, {"-v", "10", "-A", "milli"}},
    // Flows leave 1 to 2 s after their last packet (idle and active timeouts of 1 s, looked
    // for every second).
    {"fprobe_v5", Probe::kFprobe, Format::kV5, {"-n", "5", "-s", "1", "-d", "1", "-e", "1"}},
    {"pmacctd_nfprobe_v5",
     Probe::kPmacctd,
     Format::kV5,
     {"plugins: nfprobe", "nfprobe_version: 5"}},
    {"pmacctd_nfprobe_v9",
     Probe::kPmacctd,
     Format::kV9,
     {"plugins: nfprobe", "nfprobe_version: 9"}},
    {"pmacctd_nfprobe_ipfix",
     Probe::kPmacctd,
     Format::kIpfix,
     {"plugins: nfprobe", "nfprobe_version: 10"}},
    {"pmacctd_sfprobe_sflow",
     Probe::kPmacctd,
     Format::kSflow,
     {"plugins: sfprobe", "sfprobe_agentip: 127.0.0.1", "sampling_rate: 1"}},
};

// Names a case in test listings and failures.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The number after `label` in `text`, or -1.
int64_t figureAfter(const std::string& text, const std::string& label) {
  size_t at = text.rfind(label);
  if (at == std::string::npos) return -1;
  std::istringstream in(text.substr(at + label.size()));
  int64_t v = -1;
  in >> v;
  return v;
}

int64_t wallMS() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the collector may count against an exporter for data it sent before its first
// template: the only decode errors and unknown templates a sound exporter causes. NetFlow
// v5 and sFlow datagrams stand alone, so nothing is allowed for them. A NetFlow v9 or IPFIX
// data datagram that arrives before any template counts one decode error and one unknown
// template, and one more unknown template for each data flowset in it; from the first
// template on (v9 flowset id 0 or 1, IPFIX 2 or 3, in the same datagram or an earlier one)
// nothing more is allowed, later template refreshes included. The collector listens before
// the exporter starts, so it reads the exporter's first datagram: with every exporter here
// the first template comes first, and the allowance is none.
struct TemplateMisses {
  uint64_t DecodeErrors = 0;
  uint64_t UnknownTemplates = 0;
};
TemplateMisses missesBeforeFirstTemplate(const std::vector<std::vector<uint32_t>>& datagrams,
                                         Format format) {
  TemplateMisses m;
  if (format != Format::kV9 && format != Format::kIpfix) return m;
  const uint32_t first_template_id = format == Format::kV9 ? 0 : 2;
  for (const std::vector<uint32_t>& ids : datagrams) {
    uint64_t data = 0;
    for (uint32_t id : ids) {
      if (id == first_template_id || id == first_template_id + 1) return m;
      if (id >= 256) ++data;
    }
    if (data > 0) {
      ++m.DecodeErrors;
      m.UnknownTemplates += 1 + data;
    }
  }
  return m;
}

// One namespace with the collector running in it, and the files of one case.
class InteropRun {
 public:
  explicit InteropRun(const Case& c) : case_(c) {}

  // Empty when everything the case needs is here; otherwise why it cannot run.
  std::string missing() {
    if (geteuid() != 0) return "needs root to create network namespaces";
    std::vector<std::string> tools = {"ip", "tcpreplay", "tshark", "dumpcap"};
    switch (case_.probe) {
      case Probe::kSoftflowd:
        tools.insert(tools.end(), {"softflowd", "softflowctl"});
        break;
      case Probe::kFprobe:
        tools.push_back("fprobe");
        break;
      case Probe::kPmacctd:
        tools.push_back("pmacctd");
        break;
    }
    for (const std::string& t : tools) {
      if (findTool(t).empty())
        return "no " + t + " (install the interop packages with scripts/install-deps)";
    }
    ns_.emplace();
    if (!ns_->error().empty()) return "network namespaces unavailable: " + ns_->error();
    return "";
  }

  const std::string& netns() const { return ns_->name(); }
  std::string path(const std::string& name) const { return dir_ / name; }
  std::string status() const { return dir_ / "status.json"; }
  std::string logs() const {
    return "collector: " + slurp(path("collector.log")) +
           "\nexporter: " + slurp(path("exporter.log")) + "\ntools: " + slurp(path("tools.log")) +
           "\ncapture: " + slurp(path("capture.log"));
  }

  bool startCollector() {
    json config = {
        {"listen", {kListen}},
        {"exporters", {"127.0.0.1"}},
        {"allowed_networks", {kBusiest, kSecond}},
        {"threshold_pps", kHighPPS},
        {"protocol_thresholds_pps",
         {{"udp", kHighPPS},
          {"tcp", kHighPPS},
          {"syn", kSynThresholdPPS},
          {"ack", kHighPPS},
          {"rst", kHighPPS},
          {"icmp", kHighPPS},
          {"gre", kHighPPS}}},
        {"tcp_flags_semantics", "flow_union_lower_bound"},
        {"sampling_multiplier", 1},
        {"ingress_only_confirmed", true},
        {"max_export_age_ms", 4000},
        {"max_flow_duration_ms", 4000},
        {"max_prefixes", 1000},
        {"status_path", status()},
    };
    spit(path("collector.json"), config.dump());
    collector_.emplace(
        std::vector<std::string>{HALVEX_COLLECTOR, "-config", path("collector.json")}, netns(),
        path("collector.log"));
    // The first document is written after the socket is bound.
    return pollStatus(
               status(), [](const json&) { return true; }, milliseconds(5000))
        .has_value();
  }

  // The packet sockets open in the namespace, as /proc/<pid>/net/packet of the collector
  // (which has none of its own) lists them below its heading.
  size_t packetSockets() const {
    const size_t n =
        lines(slurp("/proc/" + std::to_string(collector_->pid()) + "/net/packet")).size();
    return n > 0 ? n - 1 : 0;
  }

  bool startExporter() {
    std::vector<std::string> argv;
    if (case_.probe == Probe::kSoftflowd) {
      argv = {findTool("softflowd"),
              "-d",
              "-i",
              NetNamespace::kCaptureSide,
              "-n",
              kListen,
              "-c",
              path("softflowd.ctl"),
              "-p",
              path("softflowd.pid")};
      argv.insert(argv.end(), case_.extra.begin(), case_.extra.end());
    } else if (case_.probe == Probe::kFprobe) {
      // Logging to standard output keeps it in the foreground; the filter keeps it to IP
      // (it takes any frame for IP otherwise).
      argv = {findTool("fprobe"), "-i", NetNamespace::kCaptureSide, "-f", "ip", "-l", "2"};
      argv.insert(argv.end(), case_.extra.begin(), case_.extra.end());
      argv.push_back(kListen);
    } else {
      // pmacct takes the capture interface's ifIndex from a map, so that it can be the
      // sFlow data source index (always 1 in sfprobe) and the samples read as taken on
      // their input interface.
      spit(path("interfaces.map"),
           std::string("ifindex=1 ifname=") + NetNamespace::kCaptureSide + " direction=in\n");
      std::string config =
          "daemonize: false\n"
          "pcap_interfaces_map: " +
          path("interfaces.map") +
          "\n"
          "pcap_ifindex: map\n"
          "pcap_filter: ip\n"
          "aggregate: src_host, dst_host, src_port, dst_port, proto, tos, tcpflags\n"
          "nfprobe_receiver: " +
          std::string(kListen) +
          "\n"
          "nfprobe_timeouts: tcp=1:tcp.rst=1:tcp.fin=1:udp=1:icmp=1:general=1:maxlife=4:expint=1\n"
          "sfprobe_receiver: " +
          std::string(kListen) + "\n";
      for (const std::string& line : case_.extra) config += line + "\n";
      spit(path("pmacctd.conf"), config);
      argv = {findTool("pmacctd"), "-f", path("pmacctd.conf")};
    }
    exporter_.emplace(argv, netns(), path("exporter.log"));
    // Ready once its capture socket is open beside the loopback capture's.
    const auto end = HarnessClock::now() + milliseconds(5000);
    while (packetSockets() < 2) {
      if (HarnessClock::now() >= end || !exporter_->running()) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    // libpcap sets up its ring and filter after the socket exists.
    std::this_thread::sleep_for(milliseconds(1000));
    return exporter_->running();
  }

  // The packets of `pcap` as tshark reads them (outer IPv4 header; TCP or UDP ports), or
  // nullopt when it cannot.
  std::optional<std::vector<CapturedPacket>> readByTshark(const std::string& pcap) {
    const std::string out = path("tshark.txt");
    spit(out, "");
    if (runTool({findTool("tshark"), "-r", pcap,          "-T", "fields",      "-E",
                 "occurrence=f",     "-e", "ip.src",      "-e", "ip.dst",      "-e",
                 "ip.proto",         "-e", "tcp.srcport", "-e", "tcp.dstport", "-e",
                 "udp.srcport",      "-e", "udp.dstport", "-e", "tcp.flags"},
                "", out) != 0) {
      return std::nullopt;
    }
    std::vector<CapturedPacket> packets;
    for (const std::string& line : lines(slurp(out))) {
      std::vector<std::string> f;
      std::istringstream in(line);
      for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
      if (f.size() < 3 || f[0].empty()) continue;  // not a packet line: tshark's own notes
      f.resize(8);
      auto number = [](const std::string& text) {
        return text.empty() ? 0ul : std::strtoul(text.c_str(), nullptr, 0);
      };
      CapturedPacket p;
      p.Src = ip(f[0]);
      p.Dst = ip(f[1]);
      p.Protocol = static_cast<uint8_t>(number(f[2]));
      // Past the first header: the ports of the packet's own TCP or UDP header, not those
      // of a datagram inside a tunnel.
      const size_t ports = p.Protocol == 6 ? 3 : p.Protocol == 17 ? 5 : 0;
      if (ports != 0) {
        p.SrcPort = static_cast<uint16_t>(number(f[ports]));
        p.DstPort = static_cast<uint16_t>(number(f[ports + 1]));
      }
      if (p.Protocol == 6) p.TCPFlags = static_cast<uint8_t>(number(f[7]));
      packets.push_back(p);
    }
    return packets;
  }

  // Starts recording the exporter's datagrams as they cross the namespace's loopback toward
  // the collector; before the exporter starts, so that its first datagram is recorded too.
  bool startCapture() {
    capture_.emplace(
        std::vector<std::string>{findTool("dumpcap"), "-q", "-i", "lo", "-f", "udp dst port 2055",
                                 "-P", "-w", path("exported.pcap")},
        netns(), path("capture.log"));
    // dumpcap names its file once the capture runs, filter set.
    const auto end = HarnessClock::now() + milliseconds(5000);
    while (packetSockets() < 1 || slurp(path("capture.log")).find("File:") == std::string::npos) {
      if (HarnessClock::now() >= end || !capture_->running()) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
  }

  // Stops the exporter, then, once its last datagrams are through, the capture.
  void stopExporterAndCapture() {
    exporter_->stop();
    std::this_thread::sleep_for(milliseconds(300));
    capture_->stop();
  }

  // The exporter's datagrams in the order sent, each as the ids of its flowsets (NetFlow
  // v9 and IPFIX; empty for v5 and sFlow, which have none), or nullopt when tshark cannot
  // read them.
  std::optional<std::vector<std::vector<uint32_t>>> exportedDatagrams() {
    const bool sflow = case_.format == Format::kSflow;
    const std::string out = path("exported.txt");
    spit(out, "");
    if (runTool({findTool("tshark"), "-r", path("exported.pcap"), "-d",
                 sflow ? "udp.port==2055,sflow" : "udp.port==2055,cflow", "-T", "fields", "-e",
                 "frame.number", "-e", sflow ? "sflow_245.version" : "cflow.flowset_id"},
                "", out) != 0) {
      return std::nullopt;
    }
    std::vector<std::vector<uint32_t>> datagrams;
    for (const std::string& line : lines(slurp(out))) {
      // tshark's own notes start with a letter; a datagram's line with its frame number.
      if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
      std::vector<uint32_t> ids;
      const size_t tab = line.find('\t');
      if (!sflow && tab != std::string::npos) {
        std::istringstream in(line.substr(tab + 1));
        for (std::string id; std::getline(in, id, ',');) {
          ids.push_back(static_cast<uint32_t>(std::strtoul(id.c_str(), nullptr, 0)));
        }
      }
      datagrams.push_back(std::move(ids));
    }
    return datagrams;
  }

  bool replay(const std::string& pcap) {
    return runTool({findTool("tcpreplay"), "-q", "-i", NetNamespace::kSendSide, pcap}, netns(),
                   path("tools.log")) == 0;
  }

  // softflowd's capture holds frames back until a buffer block fills: filler frames push
  // the traffic through, then (unless the case leaves it to timeouts) every flow is expired
  // at once.
  bool flushSoftflowd(uint32_t packets) {
    return pushThroughSoftflowd(packets) &&
           (!case_.expire_all ||
            runTool({findTool("softflowctl"), "-c", path("softflowd.ctl"), "expire-all"}, "",
                    path("tools.log")) == 0);
  }

  bool pushThroughSoftflowd(uint32_t packets) {
    if (!writeFillerPcap(path("filler.pcap"), 200)) return false;
    const std::string ctl = findTool("softflowctl");
    for (int round = 0; round < 20; ++round) {
      spit(path("stats.txt"), "");
      if (runTool({ctl, "-c", path("softflowd.ctl"), "statistics"}, "", path("stats.txt")) != 0) {
        return false;
      }
      if (figureAfter(slurp(path("stats.txt")), "Packets processed:") >= packets) return true;
      if (!replay(path("filler.pcap"))) return false;
    }
    return false;
  }

 private:
  const Case& case_;
  TempDir dir_;
  std::optional<NetNamespace> ns_;
  // Declared after the namespace: they end before it is deleted.
  std::optional<Child> collector_;
  std::optional<Child> exporter_;
  std::optional<Child> capture_;
};

class ExporterInterop : public testing::TestWithParam<Case> {};

TEST_P(ExporterInterop, KnownTrafficReachesTheStatusDocument) {
  const Case& c = GetParam();
  // A NetFlow or IPFIX exporter makes one record per flow; sFlow one sample per packet,
  // each standing for one packet.
  const bool sflow = c.format == Format::kSflow;
  TrafficFigures t;
  uint64_t records = 0;
  uint64_t to_protected = 0;
  json last;
  std::string logs;
  std::optional<json> found;
  std::optional<json> after;
  std::optional<std::vector<std::vector<uint32_t>>> exported;
  // pmacctd's sfprobe now and then keeps its last datagram of samples back for good, even
  // after the one packet that should let them through (seen once in a few dozen runs on a loaded
  // machine: every sample toward the unprotected /24 missing, nothing else wrong). That is the
  // exporter's doing, so its case runs afresh, with a new namespace, collector and exporter, up to
  // three times; every check below holds the run that delivered every sample.
  const int attempts = sflow ? 3 : 1;
  for (int attempt = 1; attempt <= attempts && !found; ++attempt) {
    InteropRun run(c);
    if (std::string why = run.missing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(writeTrafficPcap(run.path("traffic.pcap")));
    // What the collector must show is counted from the capture file as tshark reads it,
    // and must agree with the traffic the file was written from.
    const auto packets = run.readByTshark(run.path("traffic.pcap"));
    ASSERT_TRUE(packets) << run.logs();
    t = figuresOf(*packets);
    ASSERT_EQ(t, trafficFigures());
    // fprobe holds a datagram that is not full for 5 s, which ages its flows past any
    // export age the collector accepts: flows toward the unprotected network, sent after
    // the traffic, fill the datagram as a busy link would, and count as filtered records.
    const uint32_t filling =
        c.probe == Probe::kFprobe
            ? (kV5RecordsPerDatagram - t.Flows % kV5RecordsPerDatagram) % kV5RecordsPerDatagram
            : 0;
    records = (sflow ? t.Packets : t.Flows) + filling;
    to_protected = sflow ? t.PacketsToProtected : t.FlowsToProtected;
    ASSERT_TRUE(run.startCollector()) << run.logs();
    ASSERT_TRUE(run.startCapture()) << run.logs();
    ASSERT_TRUE(run.startExporter()) << run.logs();
    ASSERT_TRUE(run.replay(run.path("traffic.pcap"))) << run.logs();
    if (c.probe == Probe::kSoftflowd) {
      ASSERT_TRUE(run.flushSoftflowd(t.Packets)) << run.logs();
    } else if (filling > 0 || sflow) {
      // sfprobe: one more packet lets the traffic's last one through.
      ASSERT_TRUE(writeUnprotectedFlowsPcap(run.path("after.pcap"), sflow ? 1 : filling));
      ASSERT_TRUE(run.replay(run.path("after.pcap"))) << run.logs();
    }
    found = pollStatus(
        run.status(), [records](const json& d) { return counter(d, "records") >= records; },
        milliseconds(15000), &last);
    if (found) {
      // Every datagram the exporter ever sent, read back from the loopback, against the
      // collector's counts once the exporter has stopped.
      run.stopExporterAndCapture();
      const int64_t stopped = wallMS();
      after = pollStatus(
          run.status(), [stopped](const json& d) { return d["generated_ms"] > stopped; },
          milliseconds(3000), &last);
      exported = run.exportedDatagrams();
    }
    logs = run.logs();
  }
  ASSERT_TRUE(found) << "last: " << last.dump() << "\n" << logs;
  const json& doc = *found;
  SCOPED_TRACE(doc.dump());
  RecordProperty("collector_status",
                 doc.dump());  // what the exporter gave, kept in the test report

  // The datagram-level counts cover the exporter's whole run, template refreshes included.
  ASSERT_TRUE(after) << "last: " << last.dump() << "\n" << logs;
  ASSERT_TRUE(exported) << logs;
  EXPECT_EQ(counter(*after, "datagrams"), exported->size());
  if (!exported->empty()) {
    std::string ids;
    for (uint32_t id : exported->front()) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    RecordProperty("first_datagram_flowsets", ids);
  }
  RecordProperty("exported_datagrams", static_cast<int>(exported->size()));
  const TemplateMisses misses = missesBeforeFirstTemplate(*exported, c.format);
  EXPECT_EQ(counter(*after, "decode_errors"), misses.DecodeErrors);
  EXPECT_EQ(counter(*after, "unknown_templates"), misses.UnknownTemplates);
  EXPECT_EQ(counter(*after, "v9_sequence_gap_datagrams"), 0u);
  EXPECT_EQ(counter(*after, "sequence_backwards"), 0u);
  EXPECT_EQ(counter(*after, "duplicate_datagrams"), 0u);
  EXPECT_EQ(counter(doc, "records"), records);
  EXPECT_EQ(counter(doc, "filtered_records"), records - to_protected);
  EXPECT_EQ(counter(doc, "stale_records"), 0u);
  EXPECT_EQ(counter(doc, "long_records"), 0u);
  EXPECT_EQ(counter(doc, "export_clock_errors"), 0u);
  EXPECT_EQ(counter(doc, "missing_tcp_flags"), 0u);
  EXPECT_EQ(counter(doc, "unsupported_records"), 0u);
  EXPECT_EQ(counter(doc, "sampling_mismatch"), 0u);

  if (!c.times) {
    // Every record toward a protected network is refused for want of a time.
    EXPECT_EQ(counter(doc, "missing_timestamps"), to_protected);
    EXPECT_EQ(counter(doc, "accepted_records"), 0u);
    EXPECT_EQ(doc["prefixes_tracked"], 0);
    EXPECT_EQ(doc["ready"], false);
    EXPECT_EQ(doc["not_ready"], json::array({"telemetry_incomplete_or_invalid"}));
    return;
  }
  EXPECT_EQ(counter(doc, "missing_timestamps"), 0u);
  EXPECT_EQ(counter(doc, "accepted_records"), to_protected);
  // The packets of the one multi-packet TCP flow, as exported (an sFlow sample is always
  // one packet).
  EXPECT_EQ(counter(doc, "ambiguous_tcp_records"), sflow ? 0u : t.MultiPacketTCPFlows);
  EXPECT_EQ(counter(doc, "ambiguous_tcp_sampled_packets"), sflow ? 0u : t.MultiPacketTCPPackets);
  EXPECT_EQ(doc["prefixes_tracked"], 2);
  EXPECT_EQ(doc["ready"], true);

  // Each /24's packets were sent within a fraction of a second, so its busiest one-second
  // window holds at least half of them and never more than all.
  EXPECT_EQ(doc["peak_prefix"], kBusiest);
  const double peak = doc["peak_pps"].get<double>();
  EXPECT_GE(peak, t.PacketsToBusiest / 2.0);
  EXPECT_LE(peak, t.PacketsToBusiest);
  const json& peaks = doc["protocol_peaks"];
  EXPECT_EQ(peaks["udp"]["prefix"], kBusiest);
  for (const char* category : {"tcp", "syn", "ack", "rst", "icmp", "gre"}) {
    EXPECT_EQ(peaks[category]["prefix"], kSecond) << category;
  }
  // The tunnel is accounted as GRE toward its outer destination, never by what it carries.
  EXPECT_GT(peaks["gre"]["pps"].get<double>(), 0);
  EXPECT_LE(peaks["gre"]["pps"].get<double>(), t.GREPackets);
  EXPECT_GT(peaks["icmp"]["pps"].get<double>(), 0);
  EXPECT_LE(peaks["icmp"]["pps"].get<double>(), t.ICMPPackets);
  // A SYN-only record counts one SYN packet, as does a SYN sample.
  const double syn = peaks["syn"]["pps"].get<double>();
  EXPECT_GT(syn, kSynThresholdPPS);
  EXPECT_LE(syn, t.SynFlows);
  ASSERT_EQ(doc["alerts"].size(), 1u);
  EXPECT_EQ(doc["alerts"][0]["category"], "syn");
  EXPECT_EQ(doc["alerts"][0]["prefix"], kSecond);
}

INSTANTIATE_TEST_SUITE_P(RealExporters, ExporterInterop, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace halvex
