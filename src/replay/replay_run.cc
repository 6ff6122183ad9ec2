/*
 * Runs one whole replay. It opens the capture and filters its frames the way the collector would.
 * The frames that pass go to a ReplayDriver, created at the first usable datagram, whose per-tick
 * callback updates the stats, the alert timeline and, when asked, the status files. A failed
 * status write stops both the frame loop and the final tick run, and the error is returned instead
 * of the stats. Skipped frames are counted by reason, and fragments wait in a Reassembler until
 * their datagram is whole.
 */
#include "replay/replay_run.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include "ipv4.h"
#include "platform.h"
#include "receiver.h"
#include "replay/capture.h"
#include "replay/reassembly.h"
#include "replay/replay_driver.h"
#include "status_writer.h"

namespace halvex {
namespace {

// The port of each "host:port" listen entry, as the collector splits it.
Result<std::vector<uint16_t>> listenPorts(const std::vector<std::string>& listen) {
  // Takes the text after the last colon, so ":2055" gives 2055. An entry with no colon, an empty
  // or non-numeric tail, trailing characters, 0 or anything above 65535 fails the whole run.
  std::vector<uint16_t> ports;
  for (const std::string& entry : listen) {
    const size_t colon = entry.rfind(':');
    unsigned port = 0;
    const char* end = entry.data() + entry.size();
    const char* from = colon == std::string::npos ? end : entry.data() + colon + 1;
    const auto [p, ec] = std::from_chars(from, end, port);
    if (from == end || ec != std::errc() || p != end || port == 0 || port > 65535) {
      return Error{"listen \"" + entry + "\": no port to replay; name one with -port"};
    }
    ports.push_back(static_cast<uint16_t>(port));
  }
  return ports;
}

}  // namespace

Result<ReplayStats> runReplay(const Config& c, const ReplayOptions& o) {
  const int64_t wall_from = monotonicNS();
  ReplayStats stats;
  stats.Capture = o.CapturePath;

  // Ports given with -port replace the configured listen ports entirely. Likewise, -exporter
  // replaces the configured exporters on the next statement.
  std::vector<uint16_t> ports = o.Ports;
  if (ports.empty()) {
    Result<std::vector<uint16_t>> from_listen = listenPorts(c.Listen);
    if (!from_listen.ok()) return from_listen.error();
    ports = from_listen.value();
  }
  const ExporterSet exporters(o.Exporters.empty() ? c.Exporters : o.Exporters);

  if (!o.StatusDir.empty()) {
    if (MaybeError e = makeStatusDir(o.StatusDir + "/")) return *e;
  }

  Result<std::unique_ptr<Capture>> opened = Capture::open(o.CapturePath);
  if (!opened.ok()) return opened.error();
  Capture& capture = *opened.value();
  stats.LinkName = capture.linkName();
  // An unsupported link type is not an error: every frame is still read and counted under kLink.
  const bool link_ok = linkSupported(capture.link());

  AlertTimeline timeline;
  MaybeError write_error;
  auto on_document = [&](const Status& st) {
    if (stats.Ticks == 0) stats.FirstTickMS = st.Generated;
    stats.LastTickMS = st.Generated;
    ++stats.Ticks;
    timeline.observe(st);
    // After the first failed write, no further file is tried. The same error also stops the frame
    // loop and the final ticks, while this tick has already reached the timeline.
    if (o.StatusDir.empty() || write_error) return;
    const std::string path = o.StatusDir + "/" + std::to_string(st.Generated) + ".json";
    if (MaybeError e = atomicJSON(path, st)) {
      write_error = Error{"status " + path + ": " + e->message};
    } else {
      ++stats.Documents;
    }
  };

  // A tick origin given alone starts the collector there too, so no tick precedes it.
  const std::optional<int64_t> given_start = o.StartMS ? o.StartMS : o.TickOriginMS;
  Reassembler fragments;
  std::optional<ReplayDriver> driver;
  int64_t last_used_ms = 0;
  CapturedFrame frame;
  char source[16];
  while (!write_error && capture.next(&frame)) {
    ++stats.Frames;
    const int64_t at = captureMS(frame.AtNS);
    // The first frame sets both bounds. min and max then keep them correct even when capture times
    // go backwards.
    if (!stats.AnyFrame) stats.FirstFrameMS = stats.LastFrameMS = at;
    stats.AnyFrame = true;
    stats.FirstFrameMS = std::min(stats.FirstFrameMS, at);
    stats.LastFrameMS = std::max(stats.LastFrameMS, at);

    auto skip = [&](Skip why) { ++stats.Skipped[static_cast<size_t>(why)]; };
    if (!link_ok) {
      skip(Skip::kLink);
      continue;
    }
    FrameResult r = udpOfFrame(capture.link(), frame.Bytes, frame.WireLen);
    if (!r.Ok && r.Why == Skip::kFragment) {
      // Held until its datagram is whole; a discarded one is counted at the end.
      ++stats.Fragments;
      const std::optional<Reassembler::Whole> whole = fragments.add(r.Frag, frame.AtNS);
      if (!whole) continue;
      ++stats.Reassembled;
      r = udpOfPacket(whole->Src, whole->Dst, whole->Payload);
    }
    if (!r.Ok) {
      skip(r.Why);
      continue;
    }
    if (std::find(ports.begin(), ports.end(), r.D.DstPort) == ports.end()) {
      skip(Skip::kPort);
      continue;
    }
    const ExporterSet::Text* exporter = exporters.find(r.D.Src);
    if (exporter == nullptr) {
      skip(Skip::kExporter);
      continue;
    }
    // -from is inclusive and -until exclusive. When -start-ms, or only -tick-origin-ms, is given,
    // frames before that start are dropped as well.
    if ((o.FromMS && at < *o.FromMS) || (o.UntilMS && at >= *o.UntilMS) ||
        (given_start && at < *given_start)) {
      skip(Skip::kWindow);
      continue;
    }
    // The driver exists only from the first datagram that passed every filter, so the start is
    // that frame's ms unless one was given. Idle ticks are skipped only when no documents are
    // being written.
    if (!driver) {
      stats.Started = true;
      stats.StartMS = given_start.value_or(at);
      driver.emplace(c, stats.StartMS, o.TickOriginMS.value_or(stats.StartMS), on_document,
                     readWholeFile);
      driver->skipIdleTicks(o.StatusDir.empty());
    }
    std::copy_n(exporter->Chars, exporter->Len, source);
    driver->datagram(frame.AtNS, r.D.Payload, std::string_view(source, exporter->Len));
    ++stats.Used;
    last_used_ms = std::max(last_used_ms, at);
  }
  if (capture.error()) {
    // libpcap stops at a record it cannot read whole (a file cut short, an impossible
    // record length): that record is one frame too short to use.
    stats.CaptureError = capture.error()->message;
    ++stats.Frames;
    ++stats.Skipped[static_cast<size_t>(Skip::kShort)];
  }

  // Fragments still incomplete at the end are discarded and counted as fragment skips.
  fragments.finish();
  stats.Skipped[static_cast<size_t>(Skip::kFragment)] += fragments.discarded();

  if (driver && !write_error) {
    // Example: with the last datagram at 9000 ms and max_export_age_ms at 2000, ticks run through
    // 14000. -until 12000 caps this at 11999, because -until is exclusive.
    int64_t end = last_used_ms + c.MaxAgeMS + kTailMS;
    if (o.UntilMS) end = std::min(end, *o.UntilMS - 1);
    driver->ticksThrough(end);
    stats.IdleTicksSkipped = driver->skippedTicks();
    stats.Counts = driver->engine().Counts;
  }
  if (write_error) return *write_error;
  timeline.finish();
  stats.Spans = timeline.spans();
  stats.WallNS = monotonicNS() - wall_from;
  return stats;
}

}  // namespace halvex
