#include "receiver.h"

namespace halvex {

// Placeholder until the receive path lands.
ExporterSet::ExporterSet(const std::vector<std::string>&) {}
bool ExporterSet::contains(uint32_t) const { return false; }

Result<std::unique_ptr<Receiver>> startReceiver(const std::string& listen, ReceiverShared) {
  return Error{"listen " + listen + ": receivers not built yet"};
}

}  // namespace halvex
