/*
 * Tests the Prometheus exposition text and the atomic write of its file. smallRead builds one
 * not-ready document with two counters, two reasons, one packet-rate alert and one bit-rate alert.
 * FreshDocumentWithAlerts compares the whole output byte for byte, so any change in series order,
 * help text or number formatting fails here first. UnusableDocumentIsUpZero checks that an
 * unusable read gives only halvex_status_up 0, plus the age when the document is stale. The last
 * test checks replacement, the removal of the temporary, the read bits, a symlink planted at the
 * temporary name, and a missing directory.
 */
#include "status_tool/prometheus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace halvex {
namespace {

// A fixed wall-clock base in ms. Every time in these tests is an offset from it, so each expected
// number below is exact.
constexpr int64_t kT0 = 1'797'000'000'000;

// A small document: two counters, two reasons, one alert of each kind.
DocumentRead smallRead() {
  DocumentRead r;
  StatusDoc& d = r.Doc;
  d.Generated = kT0;
  // The start time is 61.5 s before generation: (kT0 - 61500) / 1000 gives the expected
  // halvex_collector_start_time_seconds of 1796999938.5.
  d.Started = kT0 - 61'500;
  d.Ready = false;
  // The expected halvex_not_ready series lists five reasons, with these two at 1 and the other
  // three at 0.
  d.Reasons = {"exporter_silent", "telemetry_incomplete_or_invalid"};
  d.Counters = {{"datagrams", 12}, {"last_exported_sampling_interval", 10}};
  d.PrefixCount = 2;
  d.QueueDrops = 1;
  d.KernelDrops = 0;
  // The first alert fills only the packet-rate fields and the second only the bit-rate fields. The
  // expected text therefore has the _pps series only for the udp alert and the _bps series only
  // for the bandwidth alert.
  d.Alerts = {
      {.Prefix = "10.0.0.0/24",
       .Category = "udp",
       .PPS = 6000.5,
       .ThresholdPPS = 4000,
       .WindowEnd = kT0 - 250},
      {.Prefix = "198.51.100.0/24",
       .Category = "bandwidth",
       .BPS = 2.5e9,
       .ThresholdBPS = 1e9,
       .WindowEnd = kT0 - 250},
  };
  d.PeakPPS = 6500;
  d.PeakPrefix = "10.0.0.0/24";
  // A tick cost of 42 µs is expected as halvex_evaluation_seconds 4.2e-05.
  d.TickUS = 42;
  return r;
}

TEST(PrometheusText, FreshDocumentWithAlerts) {
  // With now = kT0 + 300 and Generated = kT0, the age is 0.3 s.
  const std::string want =
      "# HELP halvex_status_up 1 when halvex-status read a fresh, valid status document, else 0 "
      "(missing, partial, invalid or stale).\n"
      "# TYPE halvex_status_up gauge\n"
      "halvex_status_up 1\n"
      "# HELP halvex_status_age_seconds Age of the status document when it was read.\n"
      "# TYPE halvex_status_age_seconds gauge\n"
      "halvex_status_age_seconds 0.3\n"
      "# HELP halvex_collector_start_time_seconds When the collector started, seconds since the "
      "Unix epoch.\n"
      "# TYPE halvex_collector_start_time_seconds gauge\n"
      "halvex_collector_start_time_seconds 1796999938.5\n"
      "# HELP halvex_ready 1 when the collector's telemetry can be trusted, else 0.\n"
      "# TYPE halvex_ready gauge\n"
      "halvex_ready 0\n"
      "# HELP halvex_not_ready 1 for each reason the collector is not ready, 0 for the others.\n"
      "# TYPE halvex_not_ready gauge\n"
      "halvex_not_ready{reason=\"sampling_multiplier_unknown\"} 0\n"
      "halvex_not_ready{reason=\"ingress_only_not_confirmed\"} 0\n"
      "halvex_not_ready{reason=\"allowed_networks_missing\"} 0\n"
      "halvex_not_ready{reason=\"exporter_silent\"} 1\n"
      "halvex_not_ready{reason=\"telemetry_incomplete_or_invalid\"} 1\n"
      "# HELP halvex_datagrams_total Datagrams decoded, counted before any check.\n"
      "# TYPE halvex_datagrams_total counter\n"
      "halvex_datagrams_total 12\n"
      "# HELP halvex_last_exported_sampling_interval The sampling interval the exporters stated "
      "last (0 before any).\n"
      "# TYPE halvex_last_exported_sampling_interval gauge\n"
      "halvex_last_exported_sampling_interval 10\n"
      "# HELP halvex_queue_drops_total Datagrams lost because the collector's main loop fell "
      "behind.\n"
      "# TYPE halvex_queue_drops_total counter\n"
      "halvex_queue_drops_total 1\n"
      "# HELP halvex_socket_drops_total Datagrams the kernel dropped from the collector's "
      "receive buffers.\n"
      "# TYPE halvex_socket_drops_total counter\n"
      "halvex_socket_drops_total 0\n"
      "# HELP halvex_prefixes_tracked /24 networks tracked.\n"
      "# TYPE halvex_prefixes_tracked gauge\n"
      "halvex_prefixes_tracked 2\n"
      "# HELP halvex_peak_pps The highest one-second packet rate of any /24, labelled with that "
      "/24.\n"
      "# TYPE halvex_peak_pps gauge\n"
      "halvex_peak_pps{prefix=\"10.0.0.0/24\"} 6500\n"
      "# HELP halvex_evaluation_seconds What building the last status document cost.\n"
      "# TYPE halvex_evaluation_seconds gauge\n"
      "halvex_evaluation_seconds 4.2e-05\n"
      "# HELP halvex_alerts Current threshold crossings.\n"
      "# TYPE halvex_alerts gauge\n"
      "halvex_alerts 2\n"
      "# HELP halvex_alert 1 for each /24 and category with a current alert.\n"
      "# TYPE halvex_alert gauge\n"
      "halvex_alert{prefix=\"10.0.0.0/24\",category=\"udp\"} 1\n"
      "halvex_alert{prefix=\"198.51.100.0/24\",category=\"bandwidth\"} 1\n"
      "# HELP halvex_alert_pps Peak packet rate of a /24 and category above its threshold.\n"
      "# TYPE halvex_alert_pps gauge\n"
      "halvex_alert_pps{prefix=\"10.0.0.0/24\",category=\"udp\"} 6000.5\n"
      "# HELP halvex_alert_threshold_pps The packet-rate threshold the /24 and category "
      "crossed.\n"
      "# TYPE halvex_alert_threshold_pps gauge\n"
      "halvex_alert_threshold_pps{prefix=\"10.0.0.0/24\",category=\"udp\"} 4000\n"
      "# HELP halvex_alert_bps Peak bit rate of a /24 and category at or above its threshold.\n"
      "# TYPE halvex_alert_bps gauge\n"
      "halvex_alert_bps{prefix=\"198.51.100.0/24\",category=\"bandwidth\"} 2.5e+09\n"
      "# HELP halvex_alert_threshold_bps The bit-rate threshold the /24 and category crossed.\n"
      "# TYPE halvex_alert_threshold_bps gauge\n"
      "halvex_alert_threshold_bps{prefix=\"198.51.100.0/24\",category=\"bandwidth\"} "
      "1e+09\n";
  EXPECT_EQ(prometheusText(smallRead(), kT0 + 300), want);
}

// An unusable document still gives a file that says so, with its age when it has one, and
// none of its old values.
TEST(PrometheusText, UnusableDocumentIsUpZero) {
  const std::string kUp0 =
      "# HELP halvex_status_up 1 when halvex-status read a fresh, valid status document, else 0 "
      "(missing, partial, invalid or stale).\n"
      "# TYPE halvex_status_up gauge\n"
      "halvex_status_up 0\n";
  // A stale read keeps its parsed Doc, so its age can still be given: 7250 ms becomes 7.25. None
  // of its other values appear.
  DocumentRead stale = smallRead();
  stale.What = Trouble::kStale;
  EXPECT_EQ(prometheusText(stale, kT0 + 7250),
            kUp0 +
                "# HELP halvex_status_age_seconds Age of the status document when it was read.\n"
                "# TYPE halvex_status_age_seconds gauge\n"
                "halvex_status_age_seconds 7.25\n");
  // These reads have a default Doc, so the expected text has no age line at all.
  for (Trouble t : {Trouble::kMissing, Trouble::kPartial, Trouble::kInvalid}) {
    DocumentRead r;
    r.What = t;
    EXPECT_EQ(prometheusText(r, kT0), kUp0);
  }
}

// Reads the whole file as raw bytes. A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WriteFileAtomically, ReplacesTheFileAndLeavesNoTemporary) {
  // The process id in the directory name keeps concurrent test runs apart.
  const std::string dir = ::testing::TempDir() + "halvex-status-prom-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/halvex.prom";
  ASSERT_EQ(writeFileAtomically(path, "a 1\n"), std::nullopt);
  // The second write must replace the first, not append to it.
  ASSERT_EQ(writeFileAtomically(path, "a 2\n"), std::nullopt);
  EXPECT_EQ(slurp(path), "a 2\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // umask(umask(0)) reads the current mask and puts it back. The expected group and other read
  // bits are 0044 with the mask applied: umask 022 keeps both bits (0044), and umask 077 clears
  // both (0).
  EXPECT_EQ(st.st_mode & 0044, 0044u & ~static_cast<unsigned>(umask(umask(0))));

  // A symlink planted at the temporary name is not followed.
  std::filesystem::create_symlink(dir + "/elsewhere", path + ".tmp");
  MaybeError e = writeFileAtomically(path, "a 3\n");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "open " + path + ".tmp: Too many levels of symbolic links");
  EXPECT_FALSE(std::filesystem::exists(dir + "/elsewhere"));
  EXPECT_EQ(slurp(path), "a 2\n");

  // A missing directory fails at the open of the temporary, and the message names the .tmp path.
  MaybeError no_dir = writeFileAtomically(dir + "/none/halvex.prom", "a 1\n");
  ASSERT_TRUE(no_dir.has_value());
  EXPECT_EQ(no_dir->message, "open " + dir + "/none/halvex.prom.tmp: No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvex
