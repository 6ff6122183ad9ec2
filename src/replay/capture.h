// Reading a capture file, pcap or pcapng, through libpcap: one frame at a time with its
// timestamp in nanoseconds since the Unix epoch, whatever precision the file stores.
//
// Used by the replay run on its one thread. The frame's bytes belong to libpcap and are
// valid until the next call of next(). A file that ends in the middle of a record, or
// whose record header is impossible, ends the reading with an error value; what came
// before it has been delivered.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "error.h"

struct pcap;

namespace halvex {

struct CapturedFrame {
  int64_t AtNS = 0;                // capture timestamp, ns since the Unix epoch
  uint32_t WireLen = 0;            // the frame's length on the wire
  std::span<const uint8_t> Bytes;  // what the capture kept: at most WireLen bytes
};

class Capture {
 public:
  // Opens `path` ("-" is standard input). Fails with libpcap's message, naming the path.
  static Result<std::unique_ptr<Capture>> open(const std::string& path);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The file's link type (a DLT_ value) and its libpcap name ("EN10MB").
  int link() const { return link_; }
  std::string linkName() const;

  // The next frame into `out`: true; false at the end of the file or on an error, which
  // error() then holds.
  bool next(CapturedFrame* out);
  const MaybeError& error() const { return error_; }

 private:
  explicit Capture(pcap* p);
  pcap* p_;
  int link_;
  MaybeError error_;
};

}  // namespace halvex
