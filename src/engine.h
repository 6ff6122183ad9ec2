// The Engine: the collector's whole working state and the operations on it.
//
// Made once at start-up by New and then owned by the main loop, which is the only thread
// that calls its operations; nothing in it is locked. The receivers touch only the two
// atomic drop counters. The Engine reads no clock, opens no socket and no file of its own:
// every time arrives as int64 ms since the Unix epoch, and the monotonic clock, file
// reads and the hash seed come through the Platform given to New.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "config.h"
#include "counters.h"
#include "decoders/sflow_decoder.h"
#include "exporter.h"
#include "flow.h"
#include "ipv4.h"
#include "platform.h"
#include "prefix_ring.h"
#include "status.h"

namespace halvex {

// How long an issue holds readiness back.
inline constexpr int64_t kIssueMS = 10'000;

class FlowBatch;

class Engine {
 public:
  // New: copies the configuration, draws nothing (the seed comes in `p`), reads the wall
  // clock once for Started. REQUIRES: `c` passed validate().
  Engine(const Config& c, Platform p);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One datagram as received: its bytes (read only during the call), its source address
  // text and its arrival time.
  void decode(std::span<const uint8_t> data, std::string_view source, int64_t at);

  // One normalised flow, with the arrival time of the datagram that carried it.
  void add(int64_t now, const Flow& f);

  // The flows of one datagram, all with its arrival time `now`: exactly the effects of
  // add(now, f) for each flow in turn, in order (counters, issues, /24s created or refused
  // at capacity, buckets), only faster when the /24s are many, because the memory each flow
  // touches is asked for ahead of the adds. Decoder paths collect a datagram's flows in a
  // buffer of their own (no allocation per datagram) and hand them over here, in one call
  // or several; any number of flows works, kBatchFlows or more at a time gains the most.
  void addBatch(int64_t now, std::span<const Flow> flows);
  static constexpr size_t kBatchFlows = 32;

  // Whether a destination lies in the allowed networks in effect.
  bool allowed(uint32_t dst) const;

  // Re-reads the allowed-networks file (dynamic mode only).
  void reloadAllowed(int64_t now);

  // The status document of the tick at `now`. Expires idle /24s.
  Status snapshot(int64_t now);

  // Records an exporter-stated sampling interval.
  void sampling(uint64_t interval, int64_t now);

  bool flagThresholdsEnabled() const;

  // Marks a telemetry issue: not ready until `at` + 10 s.
  void issue(int64_t at) { BadUntil = at + kIssueMS; }

  // A datagram that cannot be read: counted, and an issue.
  void decodeError(int64_t at) {
    Counts.DecodeErrors++;
    issue(at);
  }

  // --- State. Plain fields, as tests read them. ---
  const Config C;
  Platform P;
  AccountingPlan Plan;  // what the configuration asks of accounting, worked out once
  PrefixTable Prefixes;
  absl::flat_hash_map<std::string, std::unique_ptr<Exporter>> Exporters;
  std::vector<IPv4Prefix> Nets;
  absl::flat_hash_set<uint32_t> Exact24;
  Counters Counts;
  uint64_t Seed = 0;
  int64_t Started = 0;
  int64_t LastPacket = 0;
  int64_t BadUntil = 0;
  bool Dynamic = false;
  std::atomic<uint64_t> QueueDrops{0};
  std::atomic<uint64_t> KernelDrops{0};
  uint64_t LastDrops = 0;
  // The configuration's threshold tables, shared read-only with every status document.
  SharedTable EchoProtocolThresholdsBPS, EchoPrefixThresholdsBPS, EchoProtocolThresholds;

 private:
  // Asks for the lines that allowed() reads for each flow's destination.
  void prefetchAllowed(std::span<const Flow> flows) const;
  // add, with allowed(f.Dst) already asked and the /24's record already looked up: a
  // record, or PrefixTable::kNone when it has not been or the /24 was not tracked then
  // (records never move, so a record found earlier stays right until the next snapshot).
  void addKnown(int64_t now, const Flow& f, bool allowed_dst, uint32_t slot);
  // Works out Plan, sizes Prefixes and fills Nets and Exact24 from allowed_networks.
  void initAccounting();
  // The per-/24 walk of a snapshot: expiry, peaks and alerts into `st`.
  void walkPrefixes(int64_t now, Status* st);
  // The sFlow path, for datagrams that begin 00 00 00 05 (sflow.cc).
  void decodeSFlow(std::span<const uint8_t> data, std::string_view source, int64_t at);
  // One flow sample that decodeSFlow let through: at most one Flow, pushed to `flows` on
  // its way to add (sflow.cc).
  void sflowRecords(SFlowRecordReader records, uint32_t rate, uint32_t input, uint32_t source_type,
                    uint32_t source_index, int64_t at, FlowBatch& flows);
};

// The flows of one datagram on their way to Engine::addBatch: a decoder path pushes each
// flow as it makes it, and they reach the accounting kBatchFlows at a time, the rest when
// the batch is flushed or goes out of scope. It lives on the stack while one datagram is
// decoded and allocates nothing. Holding flows back changes no result: what a path does
// between two flows (counting unsupported records or filtered samples, marking an issue
// with the same arrival time, noting a sampling interval) neither reads nor writes anything
// that add reads or writes, except counters that only ever add up.
class FlowBatch {
 public:
  FlowBatch(Engine& e, int64_t at) : e_(e), at_(at) {}
  FlowBatch(const FlowBatch&) = delete;
  FlowBatch& operator=(const FlowBatch&) = delete;
  ~FlowBatch() { flush(); }

  void push(const Flow& f) {
    std::construct_at(&buf_[n_++], f);
    if (n_ == Engine::kBatchFlows) flush();
  }
  void flush() {
    if (n_ == 0) return;
    e_.addBatch(at_, std::span<const Flow>(buf_, n_));
    n_ = 0;
  }

 private:
  Engine& e_;
  int64_t at_;
  size_t n_ = 0;
  // Left unmade until a flow is pushed: a datagram of eight samples does not pay for
  // clearing room for thirty-two.
  union {
    Flow buf_[Engine::kBatchFlows];
  };
};

// Builds the Engine (heap-allocated: it holds atomics and is never moved).
std::unique_ptr<Engine> New(const Config& c, Platform p);

}  // namespace halvex
