#include <atomic>

#include "engine.h"
#include "status_writer.h"

namespace halvex {

Status Engine::snapshot(int64_t now) {
  const int64_t started_ns = P.MonotonicNS();
  // Read once each: the copy in the document and the drop check must agree.
  const uint64_t q = QueueDrops.load(std::memory_order_relaxed);
  const uint64_t k = KernelDrops.load(std::memory_order_relaxed);

  Status st;
  st.Schema = 1;
  st.Generated = now;
  st.Started = Started;
  st.LastPacket = LastPacket;
  st.Counts = Counts;
  st.QueueDrops = q;
  st.KernelDrops = k;

  // The echoed tables are the configuration's own, shared read-only with every document.
  st.TotalThreshold = C.Threshold;
  st.RateSchema = 2;
  st.TotalThresholdBPS = C.ThresholdBPS;
  st.ProtocolThresholdsBPS = EchoProtocolThresholdsBPS;
  if (!C.PrefixThresholdsBPS.empty() || C.ThresholdBPS > 0) {
    st.BandwidthSchema = 1;
    st.PrefixThresholdsBPS = EchoPrefixThresholdsBPS;
  }
  if (!C.ProtocolThresholds.empty()) {
    st.ProtocolSchema = 1;
    st.ProtocolThresholds = EchoProtocolThresholds;
    st.TCPFlagsSemantics = C.TCPFlagsSemantics;
  }

  if (C.Sampling == 0) st.Reasons.push_back(kReasonSamplingUnknown);
  if (!C.DirectionConfirmed) st.Reasons.push_back(kReasonIngressNotConfirmed);
  if (Nets.empty()) st.Reasons.push_back(kReasonNetworksMissing);
  if (now - LastPacket > 3000) st.Reasons.push_back(kReasonExporterSilent);
  // Any datagram lost on the way in since the last tick makes the telemetry incomplete.
  // The sum wraps modulo 2^64 like the counters themselves.
  const uint64_t drops = q + k;
  if (drops != LastDrops) {
    issue(now);
    LastDrops = drops;
  }
  if (now < BadUntil) st.Reasons.push_back(kReasonIncomplete);
  // Settled before any /24 is looked at: nothing the walk finds changes this verdict.
  st.Ready = st.Reasons.empty();

  walkPrefixes(now, &st);
  orderAlerts(&st.Alerts);
  st.PrefixCount = static_cast<int64_t>(Prefixes.size());
  st.TickUS = (P.MonotonicNS() - started_ns) / 1000;
  return st;
}

}  // namespace halvex
