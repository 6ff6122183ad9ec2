/*
 * Feeds a Reassembler pieces of one UDP payload and checks at which piece a datagram becomes
 * whole, that its bytes and addresses are right, and how many fragments discarded() counts once
 * finish() has run. A second test fills the held-bytes bound and counts the fragments refused.
 */
#include "replay/reassembly.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "testing/packet_builders.h"

namespace halvex {
namespace {

constexpr int64_t kS = 1'000'000'000;

// The IP payload of one UDP datagram: 8 header bytes and `n` bytes of data.
Bytes udpPayload(size_t n) {
  Bytes b;
  appendU16(b, 40000);
  appendU16(b, 2055);
  appendU16(b, static_cast<uint16_t>(8 + n));
  appendU16(b, 0);
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i * 7));
  return b;
}

struct Piece {
  uint32_t From, To;  // byte range of the payload
  bool More;
  int64_t AtNS = 0;
  uint16_t Id = 1;
};

TEST(Reassembler, AsTheKernelDoes) {
  // 1480 is a whole number of 8-byte blocks, so the first two pieces pass the block rule.
  const Bytes payload = udpPayload(3000);  // 3008 bytes: 1480 + 1480 + 48
  const uint32_t n = static_cast<uint32_t>(payload.size());
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    int whole_at;        // index of the piece that completes the datagram, -1: never
    uint64_t discarded;  // after finish()
  };
  // Example, "overlap": the piece at 1472 starts inside the first one, counting itself and
  // discarding the held piece (2); the last piece then opens a new entry that finish() discards
  // (3).
  const Case kCases[] = {
      {"in order", {{0, 1480, true}, {1480, 2960, true}, {2960, n, false}}, 2, 0},
      {"last first", {{2960, n, false}, {1480, 2960, true}, {0, 1480, true}}, 2, 0},
      {"a piece missing", {{0, 1480, true}, {2960, n, false}}, -1, 2},
      {"overlap", {{0, 1480, true}, {1472, 2960, true}, {2960, n, false}}, -1, 3},
      {"exact repeat ignored", {{0, 1480, true}, {0, 1480, true}, {1480, n, false}}, 2, 1},
      {"not whole blocks", {{0, 1476, true}, {1476, n, false}}, -1, 2},
      {"a piece after it was whole starts another datagram",
       {{1480, n, false}, {0, 1480, true}, {n, n + 8, true}},
       1,
       1},
      {"two ends", {{1480, n, false}, {1480, n + 8, false}, {0, 1480, true}}, -1, 3},
      {"past 65,515 bytes", {{0, 1480, true}, {65512, 65520, false}}, -1, 2},
      {"expired after 30 s",
       {{0, 1480, true}, {1480, n, false, 31 * kS}, {0, 1480, true, 31 * kS}},
       2,
       1},
      {"other identifications apart",
       {{0, 1480, true, 0, 1},
        {0, 1480, true, 0, 2},
        {1480, n, false, 0, 2},
        {1480, n, false, 0, 1}},
       2,
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    int whole_at = -1, wholes = 0;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const Piece& p = c.pieces[i];
      // Clamping to n and padding with zeros gives pieces past the payload, such as n to n + 8 or
      // 65512 to 65520, their stated length.
      Bytes data(payload.begin() + std::min<size_t>(p.From, n),
                 payload.begin() + std::min<size_t>(p.To, n));
      data.resize(p.To - p.From, 0);
      std::optional<Reassembler::Whole> w = r.add(
          {.Src = 1, .Dst = 2, .Id = p.Id, .Offset = p.From, .More = p.More, .Data = data}, p.AtNS);
      if (!w) continue;
      if (whole_at < 0) whole_at = static_cast<int>(i);
      ++wholes;
      EXPECT_EQ(Bytes(w->Payload.begin(), w->Payload.end()), payload);
      EXPECT_EQ(w->Src, 1u);
      EXPECT_EQ(w->Dst, 2u);
    }
    EXPECT_EQ(whole_at, c.whole_at);
    // Only the two-identification case completes two datagrams; any other case that completes one
    // completes exactly one.
    EXPECT_EQ(wholes, c.whole_at < 0 ? 0 : std::string_view(c.name).starts_with("other") ? 2 : 1);
    r.finish();
    EXPECT_EQ(r.discarded(), c.discarded);
  }
}

// No more than 4 MiB is held: fragments beyond it are discarded, not kept.
TEST(Reassembler, HoldsAtMostFourMiB) {
  Reassembler r;
  const Bytes piece(1480, 0xAB);
  uint64_t refused = 0;
  // src is 0 for every id below 65536, so the 4000 keys differ by identification alone and never
  // collide.
  for (uint32_t id = 0; id < 4000; ++id) {
    const uint16_t ident = static_cast<uint16_t>(id);
    const uint32_t src = id >> 16;
    if (!r.add({.Src = src, .Dst = 2, .Id = ident, .Offset = 0, .More = true, .Data = piece}, 0)) {
      // discarded() rises by one for each fragment refused at the bound.
      if (r.discarded() > refused) refused = r.discarded();
    }
  }
  // 2833 pieces of 1480 bytes fit in 4 MiB and the 2834th would exceed it, so 4000 − 2833 = 1167
  // are refused.
  EXPECT_EQ(refused, 4000u - Reassembler::kMaxHeldBytes / 1480);
  r.finish();
  // finish() adds the 2833 still held, making every one of the 4000 counted.
  EXPECT_EQ(r.discarded(), 4000u);
}

}  // namespace
}  // namespace halvex
