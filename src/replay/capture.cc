#include "replay/capture.h"

#include <pcap/pcap.h>

namespace halvex {

Result<std::unique_ptr<Capture>> Capture::open(const std::string& path) {
  char err[PCAP_ERRBUF_SIZE] = {};
  // Nanosecond stamps whatever the file holds: libpcap scales microsecond files up.
  pcap_t* p =
      pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, err);
  if (p == nullptr) {
    // libpcap names the path itself when the system refused it, not when the file is no
    // capture: name it once either way.
    std::string message = err;
    if (message.rfind(path + ": ", 0) == 0) message.erase(0, path.size() + 2);
    return Error{"open " + path + ": " + message};
  }
  return std::unique_ptr<Capture>(new Capture(p));
}

Capture::Capture(pcap* p) : p_(p), link_(pcap_datalink(p)) {}

Capture::~Capture() { pcap_close(p_); }

std::string Capture::linkName() const {
  const char* name = pcap_datalink_val_to_name(link_);
  return name != nullptr ? name : "DLT_" + std::to_string(link_);
}

bool Capture::next(CapturedFrame* out) {
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  const int r = pcap_next_ex(p_, &h, &data);
  if (r == 1) {
    // tv_usec holds nanoseconds under PCAP_TSTAMP_PRECISION_NANO.
    out->AtNS = int64_t{h->ts.tv_sec} * 1'000'000'000 + int64_t{h->ts.tv_usec};
    out->WireLen = h->len;
    out->Bytes = std::span<const uint8_t>(data, h->caplen);
    return true;
  }
  if (r == PCAP_ERROR) error_ = Error{pcap_geterr(p_)};
  return false;  // PCAP_ERROR_BREAK: the end of the file
}

}  // namespace halvex
