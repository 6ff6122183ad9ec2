// The sFlow version 5 wire decoder (the public sFlow v5 document, sFlow.org, 2004, and its
// discarded-packet extension).
//
// Pure: it reads straight from the datagram it is given, checks what is left before every
// read, allocates nothing on success and keeps nothing. decodeSFlowDatagram() checks the
// whole datagram, every sample and every flow record it reads; the readers then walk the
// checked bytes again, in place, for the caller. Everything handed out points into the
// datagram and is valid only while the caller holds it (within Engine::decode). Called on
// the main loop; any thread could call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "error.h"

namespace halvex {

// Datagram header with an IPv4 agent address: version, address type, address, sub-agent
// id, sequence number, uptime, sample count.
inline constexpr size_t kSFlowHeaderV4 = 4 + 4 + 4 + 4 + 4 + 4 + 4;  // 28
inline constexpr size_t kSFlowEntryHeader = 4 + 4;                   // format, length
inline constexpr uint32_t kSFlowAgentIPv4 = 1;
inline constexpr uint32_t kSFlowAgentIPv6 = 2;
// No datagram may declare more samples, and no sample more records, than this.
inline constexpr uint32_t kSFlowMaxListed = 1000;

// Sample formats (enterprise 0).
inline constexpr uint32_t kFlowSample = 1;
inline constexpr uint32_t kCounterSample = 2;
inline constexpr uint32_t kExpandedFlowSample = 3;
inline constexpr uint32_t kExpandedCounterSample = 4;
inline constexpr uint32_t kDiscardedPacketSample = 5;

// Fixed fields of each sample format, up to and including its record count.
inline constexpr size_t kFlowSampleFixed = 4 + 4 + 4 + 4 + 4 + 4 + 4 + 4;                      // 32
inline constexpr size_t kExpandedFlowSampleFixed = 4 + 4 + 4 + 4 + 4 + 4 + 4 + 4 + 4 + 4 + 4;  // 44
inline constexpr size_t kCounterSampleFixed = 4 + 4 + 4;                                       // 12
inline constexpr size_t kExpandedCounterSampleFixed = 4 + 4 + 4 + 4;                           // 16
inline constexpr size_t kDiscardedPacketFixed = 4 + 4 + 4 + 4 + 4 + 4 + 4 + 4;                 // 32

// Flow record formats (enterprise 0) that the decoder reads; others are carried unread.
inline constexpr uint32_t kSampledHeader = 1;
inline constexpr uint32_t kSampledIPv4 = 3;
// protocol, frame length, bytes stripped, header length; the header bytes follow.
inline constexpr size_t kSampledHeaderFixed = 4 + 4 + 4 + 4;  // 16
// length, protocol, source, destination, source port, destination port, TCP flags, ToS.
inline constexpr size_t kSampledIPv4Fixed = 4 + 4 + 4 + 4 + 4 + 4 + 4 + 4;  // 32

// Header protocols of a sampled header record.
inline constexpr uint32_t kHeaderEthernet = 1;
inline constexpr uint32_t kHeaderIPv4 = 11;
inline constexpr uint32_t kHeaderIPv6 = 12;

// One flow record of a flow sample. Format says which of the two views is filled.
struct SFlowRecord {
  uint32_t Format = 0;            // the whole data format word
  std::span<const uint8_t> Body;  // the record's bytes after its format and length words

  // kSampledHeader: the header bytes are every byte of the record after its four leading
  // words, padding included; the header-length word is not trusted.
  struct Header {
    uint32_t Protocol = 0;
    uint32_t FrameLength = 0;
    uint32_t Stripped = 0;
    std::span<const uint8_t> Bytes;
  } SampledHeader;

  // kSampledIPv4: every field as its 32-bit word; addresses first octet most significant.
  struct IPv4 {
    uint32_t Length = 0;
    uint32_t Protocol = 0;
    uint32_t Src = 0;
    uint32_t Dst = 0;
    uint32_t SrcPort = 0;
    uint32_t DstPort = 0;
    uint32_t TCPFlags = 0;
    uint32_t Tos = 0;
  } SampledIPv4;
};

// Outcome of one step of a reader.
enum class SFlowStep { kItem, kEnd, kError };

// Walks the records of one flow sample: at most the declared count, and no further than a
// record whose length runs past the sample's bytes (the rest are absent).
class SFlowRecordReader {
 public:
  SFlowRecordReader() = default;
  SFlowRecordReader(std::span<const uint8_t> bytes, uint32_t count) : rest_(bytes), left_(count) {}
  // kItem with the next record; kEnd after the last; kError (with `why`, when given) for a
  // sampled header or sampled IPv4 record shorter than its fixed fields.
  SFlowStep next(SFlowRecord* out, Error* why = nullptr);

 private:
  std::span<const uint8_t> rest_;
  uint32_t left_ = 0;
};

// One sample. Only flow samples (format 1) and expanded flow samples (format 3) carry
// their fields; of the others only Format is set.
struct SFlowSample {
  uint32_t Format = 0;
  uint32_t Sequence = 0;
  uint32_t SourceType = 0;   // flow sample: top 8 bits of the source id word
  uint32_t SourceIndex = 0;  // flow sample: low 24 bits; expanded: the whole word
  uint32_t SamplingRate = 0;
  uint32_t SamplePool = 0;
  uint32_t Drops = 0;
  // The input interface as format and value: of a flow sample's single word, its top two
  // bits and its low 30 bits; of an expanded flow sample, its two words.
  uint32_t InputFormat = 0;
  uint32_t Input = 0;
  uint32_t RecordCount = 0;
  std::span<const uint8_t> RecordBytes;  // after the fixed fields, to the sample's end

  SFlowRecordReader records() const { return {RecordBytes, RecordCount}; }
};

// Walks the samples of a datagram: at most the declared count, and no further than a
// sample whose length runs past the datagram (the rest are absent).
class SFlowSampleReader {
 public:
  SFlowSampleReader() = default;
  SFlowSampleReader(std::span<const uint8_t> bytes, uint32_t count) : rest_(bytes), left_(count) {}
  // kItem with the next sample; kEnd after the last; kError (with `why`) for a format
  // outside 1-5, a sample shorter than its fixed fields, or a declared record count above
  // 1000. Records are not looked at here.
  SFlowStep next(SFlowSample* out, Error* why = nullptr);

 private:
  std::span<const uint8_t> rest_;
  uint32_t left_ = 0;
};

struct SFlowDatagram {
  uint32_t Version = 0;
  uint32_t AgentType = 0;          // 1 IPv4, 2 IPv6
  std::span<const uint8_t> Agent;  // 4 or 16 bytes
  uint32_t SubAgent = 0;
  uint32_t Sequence = 0;
  uint32_t Uptime = 0;                   // ms since the agent started
  uint32_t SampleCount = 0;              // as declared
  std::span<const uint8_t> SampleBytes;  // every byte after the header

  SFlowSampleReader samples() const { return {SampleBytes, SampleCount}; }
  // The IPv4 agent address, first octet most significant. REQUIRES: AgentType == 1.
  uint32_t agentIPv4() const;
};

// Decodes and checks a whole datagram. Fails when the version is not 5, the agent address
// type is neither 1 nor 2, the header is cut short, more than 1000 samples are declared,
// or any sample or flow record fails its reader's checks. A sample or record that runs
// past the bytes left ends its list without failure.
[[nodiscard]] Result<SFlowDatagram> decodeSFlowDatagram(std::span<const uint8_t> datagram);

}  // namespace halvex
