/*
 * Tests for the per-exporter template store, with a hand-moved clock held in Store so that lapse
 * can be checked to the nanosecond. The tests check that a template comes back as stored and that
 * a missing key gives the decoder's not-found error. They cover both capacity caps, including
 * replacements in a full store, and the inclusive 30-minute lapse that a lookup never renews. They
 * also cover key separation by version, domain and id, withdrawals and domain removal, and the
 * fact that lapsed entries fill the store until a lookup deletes them.
 */
#include "templates.h"

#include <gtest/gtest.h>

#include <functional>

#include "decoders/netflow_decoder.h"

namespace halvex {
namespace {

// Every test time is an offset from this one-second start.
constexpr int64_t kT0 = 1'000'000'000;
constexpr int64_t kMinuteNS = 60LL * 1'000'000'000;

// A store with a clock the test moves by hand.
struct Store {
  int64_t now_ns = kT0;
  // clock is declared before t so it is built before t takes its address; a copied Store would
  // leave its t reading the original's clock.
  std::function<int64_t()> clock = [this] { return now_ns; };
  Templates t{&clock};
};

// The first_id lets a test tell a replacement (first id 2) from the template it replaced (first id
// 1).
Template withFields(size_t n, uint16_t first_id = 1) {
  Template t;
  for (size_t i = 0; i < n; ++i) t.Fields.push_back({static_cast<uint16_t>(first_id + i), 4});
  return t;
}

// This goes through GetTemplate, so checking a lapsed key here also deletes it and lowers size()
// and fields().
bool holds(Templates& t, uint16_t version, uint32_t domain, uint16_t id) {
  return t.GetTemplate(version, domain, id).ok();
}

TEST(Templates, GivesBackWhatWasStored) {
  Store s;
  Template in = withFields(2);
  in.Options = true;
  in.ScopeFields = 1;
  in.Fields[1] = {.Id = 7, .Length = 65535, .EnterpriseNumber = 9, .Enterprise = true};
  ASSERT_FALSE(s.t.AddTemplate(10, 1, 256, in));
  Result<const Template*> out = s.t.GetTemplate(10, 1, 256);
  ASSERT_TRUE(out.ok());
  const Template& got = *out.value();
  EXPECT_TRUE(got.Options);
  EXPECT_EQ(got.ScopeFields, 1);
  ASSERT_EQ(got.Fields.size(), 2u);
  EXPECT_EQ(got.Fields[1].Id, 7);
  EXPECT_EQ(got.Fields[1].Length, 65535);
  EXPECT_EQ(got.Fields[1].EnterpriseNumber, 9u);
  EXPECT_TRUE(got.Fields[1].Enterprise);
}

TEST(Templates, MissingIsTheDecodersTemplateNotFound) {
  Store s;
  Result<const Template*> r = s.t.GetTemplate(9, 1, 256);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isTemplateNotFound(r.error()));
  EXPECT_EQ(r.error().message, "template not found (version 9, domain 1, id 256)");
}

TEST(Templates, FullStoreReplacesButRefusesANewKey) {
  Store s;
  // Domain i / 1000 and id 256 + i % 1000 give 4096 distinct keys; for example, i = 4095 gives
  // domain 4, id 1351.
  for (uint32_t i = 0; i < kMaxTemplates; ++i) {
    ASSERT_FALSE(
        s.t.AddTemplate(9, i / 1000, static_cast<uint16_t>(256 + i % 1000), withFields(1)));
  }
  ASSERT_EQ(s.t.size(), kMaxTemplates);

  MaybeError refused = s.t.AddTemplate(9, 99, 256, withFields(1));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "template capacity");
  EXPECT_EQ(s.t.size(), kMaxTemplates);
  EXPECT_FALSE(holds(s.t, 9, 99, 256));

  // A template sent again while the store is full is taken, and its 30 minutes start over.
  s.now_ns = kT0 + 20 * kMinuteNS;
  ASSERT_FALSE(s.t.AddTemplate(9, 0, 256, withFields(3)));
  EXPECT_EQ(s.t.size(), kMaxTemplates);
  // At 45 minutes, id 256 is 25 minutes past its re-send at minute 20, but id 257 is 45 minutes
  // past kT0.
  s.now_ns = kT0 + 45 * kMinuteNS;
  Result<const Template*> r = s.t.GetTemplate(9, 0, 256);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()->Fields.size(), 3u);
  EXPECT_FALSE(holds(s.t, 9, 0, 257));  // never sent again: lapsed
}

TEST(Templates, FieldCapIsCountedAcrossTheStore) {
  // 16 × 16,384 = 262,144, which is kMaxTemplateFields.
  constexpr size_t kPer = 16'384;  // 16 of these fill the cap exactly
  struct Case {
    const char* name;
    uint16_t id;
    size_t fields;
    bool taken;
  };
  const Case kCases[] = {
      {"a new template of one more field", 300, 1, false},
      {"a replacement one field larger", 256, kPer + 1, false},
      {"a replacement of the same size", 256, kPer, true},
      {"a replacement one field smaller", 256, kPer - 1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Store s;
    for (uint16_t i = 0; i < 16; ++i) {
      ASSERT_FALSE(s.t.AddTemplate(10, 1, static_cast<uint16_t>(256 + i), withFields(kPer)));
    }
    ASSERT_EQ(s.t.fields(), kMaxTemplateFields);
    MaybeError e = s.t.AddTemplate(10, 1, c.id, withFields(c.fields, 2));
    if (c.taken) {
      EXPECT_FALSE(e);
      // For the same-size case, 262,144 − 16,384 + 16,384 stays exactly at the cap, which passes
      // because the check refuses only a total above it.
      EXPECT_EQ(s.t.fields(), kMaxTemplateFields - kPer + c.fields);
      EXPECT_EQ(s.t.GetTemplate(10, 1, c.id).value()->Fields[0].Id, 2);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->message, "template capacity");
      // A refused replacement takes the layout it would have replaced with it: data for
      // the id must not go on being read with a layout the exporter abandoned.
      const bool replacement = c.id == 256;
      // New id 300 would make 262,145 fields and is refused with nothing removed; a kPer + 1
      // replacement erases id 256, leaving 245,760.
      EXPECT_EQ(s.t.fields(), kMaxTemplateFields - (replacement ? kPer : 0));
      EXPECT_EQ(s.t.size(), replacement ? 15u : 16u);
      EXPECT_EQ(s.t.GetTemplate(10, 1, 256).ok(), !replacement);
    }
  }
}

TEST(Templates, LapsesOneNanosecondAfterThirtyMinutes) {
  struct Case {
    const char* name;
    int64_t after_ns;
    bool found;
  };
  const Case kCases[] = {
      {"exactly 30 minutes", 30 * kMinuteNS, true},
      {"30 minutes and 1 ns", 30 * kMinuteNS + 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Store s;
    ASSERT_FALSE(s.t.AddTemplate(9, 1, 256, withFields(4)));
    ASSERT_FALSE(s.t.AddTemplate(9, 1, 257, withFields(1)));
    // The age check is inclusive, so 30 minutes exactly still finds the template, and one more
    // nanosecond does not.
    s.now_ns = kT0 + c.after_ns;
    Result<const Template*> r = s.t.GetTemplate(9, 1, 256);
    EXPECT_EQ(r.ok(), c.found);
    if (!c.found) {
      EXPECT_TRUE(isTemplateNotFound(r.error()));
    }
    EXPECT_EQ(s.t.size(), c.found ? 2u : 1u);
    // The 5 fields are 4 + 1; on lapse, only id 256 is deleted, because only it was looked up, so
    // id 257's one field remains.
    EXPECT_EQ(s.t.fields(), c.found ? 5u : 1u);
  }
}

TEST(Templates, LookupsDoNotKeepATemplateAlive) {
  Store s;
  ASSERT_FALSE(s.t.AddTemplate(9, 1, 256, withFields(1)));
  for (int minute = 1; minute <= 30; ++minute) {
    // Each lookup leaves SeenNS at kT0, so the template still lapses at 30 minutes + 1 ns.
    s.now_ns = kT0 + minute * kMinuteNS;
    ASSERT_TRUE(holds(s.t, 9, 1, 256)) << minute;
  }
  s.now_ns = kT0 + 30 * kMinuteNS + 1;
  EXPECT_FALSE(holds(s.t, 9, 1, 256));
}

TEST(Templates, VersionDomainAndIdAreSeparateKeys) {
  Store s;
  ASSERT_FALSE(s.t.AddTemplate(9, 1, 256, withFields(1, 1)));
  ASSERT_FALSE(s.t.AddTemplate(10, 1, 256, withFields(1, 2)));
  ASSERT_FALSE(s.t.AddTemplate(9, 2, 256, withFields(1, 3)));
  // The domain's top bit must survive the packing into a 64-bit key.
  ASSERT_FALSE(s.t.AddTemplate(9, 0x80000001u, 256, withFields(1, 4)));
  ASSERT_FALSE(s.t.AddTemplate(9, 1, 65535, withFields(1, 5)));
  EXPECT_EQ(s.t.size(), 5u);
  EXPECT_EQ(s.t.GetTemplate(10, 1, 256).value()->Fields[0].Id, 2);
  EXPECT_EQ(s.t.GetTemplate(9, 0x80000001u, 256).value()->Fields[0].Id, 4);

  // The key mask keeps the version bits, so version 10 in domain 1 and domain 2 survive this
  // removal.
  s.t.RemoveDomain(9, 1);
  EXPECT_FALSE(holds(s.t, 9, 1, 256));
  EXPECT_FALSE(holds(s.t, 9, 1, 65535));
  EXPECT_TRUE(holds(s.t, 10, 1, 256));
  EXPECT_TRUE(holds(s.t, 9, 2, 256));
  EXPECT_TRUE(holds(s.t, 9, 0x80000001u, 256));
  EXPECT_EQ(s.t.size(), 3u);
  EXPECT_EQ(s.t.fields(), 3u);
}

// IPFIX withdrawals: one id, or every template of one kind in one domain.
TEST(Templates, WithdrawalsDeleteOneIdOrOneKind) {
  Store s;
  auto options = [] {
    Template t = withFields(2, 7);
    t.Options = true;
    return t;
  };
  ASSERT_FALSE(s.t.AddTemplate(10, 1, 256, withFields(1, 1)));
  ASSERT_FALSE(s.t.AddTemplate(10, 1, 257, withFields(1, 1)));
  ASSERT_FALSE(s.t.AddTemplate(10, 1, 258, options()));
  ASSERT_FALSE(s.t.AddTemplate(10, 2, 256, withFields(1, 1)));
  // Withdrawing an id that was never stored changes nothing.
  s.t.RemoveTemplate(10, 1, 999);
  EXPECT_EQ(s.t.size(), 4u);
  s.t.RemoveTemplate(10, 1, 257);
  EXPECT_FALSE(holds(s.t, 10, 1, 257));
  // The remaining 4 fields are 1 (id 256) + 2 (options id 258) + 1 (domain 2).
  EXPECT_EQ(s.t.fields(), 4u);
  s.t.RemoveTemplates(10, 1, /*options=*/false);
  EXPECT_FALSE(holds(s.t, 10, 1, 256));
  EXPECT_TRUE(holds(s.t, 10, 1, 258));
  EXPECT_TRUE(holds(s.t, 10, 2, 256));
  s.t.RemoveTemplates(10, 1, /*options=*/true);
  EXPECT_FALSE(holds(s.t, 10, 1, 258));
  EXPECT_EQ(s.t.size(), 1u);
  EXPECT_EQ(s.t.fields(), 1u);
}

TEST(Templates, LapsedEntriesKeepFillingTheStore) {
  Store s;
  for (uint32_t i = 0; i < kMaxTemplates; ++i) {
    ASSERT_FALSE(s.t.AddTemplate(10, i, 256, withFields(1)));
  }
  // At 31 minutes every entry has lapsed, yet all 4096 still count toward the cap.
  s.now_ns = kT0 + 31 * kMinuteNS;
  MaybeError e = s.t.AddTemplate(10, 5000, 256, withFields(1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "template capacity");
  // Only a lookup (or a domain removal) takes a lapsed entry out.
  EXPECT_FALSE(holds(s.t, 10, 7, 256));
  // The lookup of domain 7 deleted that lapsed entry, freeing the one slot the re-add below then
  // takes.
  EXPECT_EQ(s.t.size(), kMaxTemplates - 1);
  EXPECT_FALSE(s.t.AddTemplate(10, 5000, 256, withFields(1)));
}

}  // namespace
}  // namespace halvex
