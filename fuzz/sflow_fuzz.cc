// Hands arbitrary bytes to the sFlow path of Engine::decode, from one of a few agents. The
// first input byte steers: its low two bits pick the sending address, bit 2 leaves the
// agent address as the input has it (otherwise it is set to the sender's, so that most
// inputs get past the sender check into sequence and sample tracking), bits 3-5 move the
// arrival time forward by up to 70 s. The rest is the datagram, whose first four bytes are
// set to 00 00 00 05 so that it always takes the sFlow path. The Engine lives across
// inputs: agents, sub-agents, sample sources, the duplicate ring and the 512-entry tables
// evolve as in a long-running collector.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "engine.h"
#include "testing/fake_platform.h"

namespace {

struct State {
  State() {
    halvex::Config c;
    c.Threshold = 1000;
    c.Sampling = 0;
    c.MaxPrefixes = 1000;
    c.MaxAgeMS = 4000;
    c.MaxDurationMS = 4000;
    c.Networks = {"192.0.2.0/24", "10.0.0.0/8"};
    engine = halvex::New(c, fake.platform());
  }
  halvex::FakePlatform fake;
  std::unique_ptr<halvex::Engine> engine;
  int64_t at = 1'700'000'000'000;
  std::vector<uint8_t> buf;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* state = new State();
  struct Agent {
    const char* text;
    uint8_t addr[4];
  };
  static const Agent kAgents[] = {{"192.0.2.1", {192, 0, 2, 1}},
                                  {"192.0.2.2", {192, 0, 2, 2}},
                                  {"127.0.0.1", {127, 0, 0, 1}},
                                  {"not an address", {0, 0, 0, 0}}};
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const Agent& agent = kAgents[control & 3];
  state->buf.assign(data + 1, data + size);
  std::vector<uint8_t>& b = state->buf;
  if (b.size() >= 4) {
    b[0] = 0;
    b[1] = 0;
    b[2] = 0;
    b[3] = 5;
  }
  if ((control & 4) == 0 && b.size() >= 12) std::memcpy(&b[8], agent.addr, 4);
  state->at += 1 + int64_t{(control >> 3) & 7} * 10'000;
  state->engine->decode(std::span<const uint8_t>(b.data(), b.size()), agent.text, state->at);
  return 0;
}
