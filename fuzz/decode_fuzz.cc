// Hands arbitrary bytes to the decoding paths: Engine::decode (as a datagram from one of a
// few exporters), and straight to the NetFlow v5 and v9/IPFIX decoders, walking every
// record and field they hand out. The Engine lives across inputs, so the duplicate ring,
// the exporter table and the counters are exercised as in a long-running collector.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "decoders/netflow_decoder.h"
#include "engine.h"
#include "testing/fake_platform.h"

namespace {

using halvex::Field;
using halvex::FlowSet;
using halvex::FlowSetKind;

// Reads every field of every record, as a consumer would.
class Walker : public halvex::FlowSetSink {
 public:
  void flowSet(const FlowSet& fs) override {
    if (fs.Kind != FlowSetKind::kData && fs.Kind != FlowSetKind::kOptionsData) return;
    halvex::RecordReader records(fs);
    std::span<const uint8_t> rec;
    while (records.next(&rec)) {
      halvex::FieldReader fields = records.fields(rec);
      Field f;
      while (fields.next(&f)) {
        for (uint8_t b : f.Value) sum += b;
      }
    }
  }
  uint64_t sum = 0;
};

struct State {
  State() {
    halvex::Config c;
    c.Sampling = 100;
    engine = halvex::New(c, fake.platform());
  }
  halvex::FakePlatform fake;
  std::unique_ptr<halvex::Engine> engine;
  int64_t at = 1'700'000'000'000;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* state = new State();
  static const char* const kSources[] = {"192.0.2.1", "192.0.2.2", "2001:db8::1"};
  const std::span<const uint8_t> bytes(data, size);
  state->at += 7;
  state->engine->decode(bytes, kSources[size % 3], state->at);

  halvex::Result<halvex::V5Packet> v5 = halvex::decodeV5(bytes);
  if (v5.ok()) {
    for (size_t i = 0; i < v5.value().Header.Count; ++i) {
      (void)halvex::v5Flow(v5.value().Header, v5.value().record(i));
    }
  }

  // A store of its own per input keeps each run reproducible from its input alone.
  std::function<int64_t()> clock = [] { return int64_t{0}; };
  halvex::Templates store(&clock);
  Walker w;
  (void)halvex::decodeNetflow(bytes, store, w);
  return 0;
}
