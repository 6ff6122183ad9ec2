/*
 * Tests the allowed-network rules through an Engine built by New on a FakePlatform: static
 * networks of any length, dynamic mode before and after reloads, failed reloads that empty the set
 * and set BadUntil, and parseAllowedNetworks on its own. Each test reads the Engine's fields
 * (Nets, Exact24, Dynamic, BadUntil, Counts) right after the calls it makes. Dynamic tests put the
 * file's text into fake.files before calling reloadAllowed, or erase it to stand for a missing
 * file; the FIFO test swaps in the real file reader.
 */
#include "allowed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "engine.h"
#include "testing/accounting.h"
#include "testing/fake_platform.h"

namespace halvex {
namespace {

using testing_accounting::ip;
using testing_accounting::kT0;

// Used as the key of fake.files, so it must equal the AllowedPath that dynamicConfig sets.
constexpr const char* kPath = "/etc/halvex-netstream/allowed.json";

Config staticConfig(std::vector<std::string> networks) {
  Config c = testing_accounting::baseConfig();
  c.Networks = std::move(networks);
  return c;
}

// Setting AllowedPath is what makes the Engine dynamic, as the Dynamic checks below expect; the
// default leaves no static networks.
Config dynamicConfig(std::vector<std::string> networks = {}) {
  Config c = staticConfig(std::move(networks));
  c.AllowedPath = kPath;
  return c;
}

// Builds /24 prefixes in the order given, for comparing against Nets, which keeps first-occurrence
// order.
std::vector<IPv4Prefix> nets24(std::initializer_list<uint32_t> keys) {
  std::vector<IPv4Prefix> v;
  for (uint32_t k : keys) v.push_back({k, 24});
  return v;
}

TEST(Allowed, StaticNetworksOfAnyLength) {
  struct Case {
    uint32_t dst;
    bool allowed;
  };
  const Case kCases[] = {
      {ip(192, 0, 2, 255), true},  {ip(198, 19, 4, 1), true},  {ip(198, 18, 0, 0), true},
      {ip(192, 0, 3, 1), false},   {ip(198, 20, 0, 1), false}, {ip(198, 17, 255, 255), false},
  };
  FakePlatform fake;
  // The /24 is listed twice: Nets keeps both copies, while Exact24 holds its key once.
  auto e = New(staticConfig({"192.0.2.0/24", "198.18.0.0/15", "192.0.2.0/24"}), fake.platform());
  EXPECT_FALSE(e->Dynamic);
  EXPECT_EQ(e->Nets, (std::vector<IPv4Prefix>{
                         {ip(192, 0, 2, 0), 24}, {ip(198, 18, 0, 0), 15}, {ip(192, 0, 2, 0), 24}}));
  EXPECT_EQ(e->Exact24, (absl::flat_hash_set<uint32_t>{ip(192, 0, 2, 0)}));
  for (const Case& c : kCases) {
    SCOPED_TRACE(address(c.dst));
    EXPECT_EQ(e->allowed(c.dst), c.allowed);
  }
  // A reload changes nothing in static mode and marks no issue.
  e->reloadAllowed(kT0);
  EXPECT_EQ(e->Nets.size(), 3u);
  EXPECT_EQ(e->BadUntil, 0);
}

TEST(Allowed, EmptyStaticListAllowsNothing) {
  FakePlatform fake;
  auto e = New(staticConfig({}), fake.platform());
  EXPECT_TRUE(e->Nets.empty());
  EXPECT_FALSE(e->allowed(ip(192, 0, 2, 1)));
  EXPECT_FALSE(e->allowed(0));
}

// Before any reload a dynamic Engine answers from Exact24 alone, so the configured /8 allows
// nothing while the configured /24 still does.
TEST(Allowed, DynamicModeConsultsOnlyTheExactSetBeforeTheFirstReload) {
  FakePlatform fake;
  auto e = New(dynamicConfig({"10.0.0.0/8", "192.0.2.0/24"}), fake.platform());
  EXPECT_TRUE(e->Dynamic);
  EXPECT_EQ(e->Nets.size(), 2u);  // the /8 still counts toward readiness
  EXPECT_FALSE(e->allowed(ip(10, 1, 2, 3)));
  EXPECT_TRUE(e->allowed(ip(192, 0, 2, 5)));
}

TEST(Allowed, GoodFileReplacesTheSetKeepingFirstOccurrences) {
  FakePlatform fake;
  fake.files[kPath] = R"(["198.51.100.0/24", "203.0.113.0/24", "198.51.100.0/24"])";
  auto e = New(dynamicConfig({"192.0.2.0/24"}), fake.platform());
  e->reloadAllowed(kT0);
  EXPECT_EQ(e->Nets, nets24({ip(198, 51, 100, 0), ip(203, 0, 113, 0)}));
  EXPECT_EQ(e->Exact24,
            (absl::flat_hash_set<uint32_t>{ip(198, 51, 100, 0), ip(203, 0, 113, 0)}));
  EXPECT_TRUE(e->allowed(ip(203, 0, 113, 77)));
  EXPECT_FALSE(e->allowed(ip(192, 0, 2, 5)));
  EXPECT_EQ(e->BadUntil, 0);
}

TEST(Allowed, UnusableFileEmptiesTheSetAndMarksAnIssue) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no such file
  };
  const Case kCases[] = {
      {"missing", nullptr},
      {"not JSON", "[\"198.51.100.0/24\""},
      {"a JSON object", R"({"a": "198.51.100.0/24"})"},
      {"an empty array", "[]"},
      {"null", "null"},
      {"a number among strings", R"(["198.51.100.0/24", 7])"},
      {"host bits", R"(["203.0.113.0/24", "198.51.100.7/24"])"},
      {"a /23", R"(["203.0.113.0/24", "198.51.100.0/23"])"},
      {"a /16", R"(["203.0.113.0/24", "198.51.0.0/16"])"},
      {"IPv6", R"(["203.0.113.0/24", "2001:db8::/64"])"},
      {"IPv4-mapped IPv6", R"(["203.0.113.0/24", "::ffff:198.51.100.0/120"])"},
      {"a leading zero", R"(["203.0.113.0/24", "198.051.100.0/24"])"},
      {"a blank", R"(["203.0.113.0/24", " 198.51.100.0/24"])"},
      {"a signed length", R"(["203.0.113.0/24", "198.51.100.0/+24"])"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    // Each case first loads a good file, so the later emptying of Nets and Exact24 is seen as a
    // change.
    fake.files[kPath] = R"(["203.0.113.0/24"])";
    auto e = New(dynamicConfig(), fake.platform());
    e->reloadAllowed(kT0);
    if (c.content) {
      fake.files[kPath] = c.content;
    } else {
      fake.files.erase(kPath);
    }
    e->reloadAllowed(kT0 + 1000);
    EXPECT_TRUE(e->Nets.empty());
    EXPECT_TRUE(e->Exact24.empty());
    EXPECT_FALSE(e->allowed(ip(203, 0, 113, 1)));
    // The mark is set from the failing reload's time, 10'000 after it, not from the earlier good
    // one.
    EXPECT_EQ(e->BadUntil, kT0 + 1000 + 10'000);
  }
}

TEST(Allowed, GoodFileAfterABadOneRestoresTheNetworks) {
  FakePlatform fake;
  fake.files[kPath] = "[]";
  auto e = New(dynamicConfig(), fake.platform());
  e->reloadAllowed(kT0);
  EXPECT_TRUE(e->Nets.empty());
  fake.files[kPath] = R"(["198.51.100.0/24"])";
  e->reloadAllowed(kT0 + 1000);
  EXPECT_EQ(e->Nets, nets24({ip(198, 51, 100, 0)}));
  EXPECT_TRUE(e->allowed(ip(198, 51, 100, 1)));
  EXPECT_EQ(e->BadUntil, kT0 + 10'000);  // the failure's mark stands until it lapses
}

TEST(Allowed, RefusedFlowsAreFilteredWhileTheSetIsEmpty) {
  FakePlatform fake;
  auto e = New(dynamicConfig(), fake.platform());
  e->reloadAllowed(kT0);  // no file
  e->add(kT0 + 100, testing_accounting::flowTo(ip(198, 51, 100, 1), kT0, 5));
  EXPECT_EQ(e->Counts.Filtered, 1u);
  EXPECT_EQ(e->Counts.Accepted, 0u);
}

// A FIFO named as the allowed-networks file must neither block the main loop nor be read:
// it is a failed reload like any other unusable file.
TEST(Allowed, FifoIsAFailedReloadNotAHang) {
  char dir[] = "/tmp/halvex-allowed-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/allowed.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Config c = dynamicConfig();
  c.AllowedPath = fifo;
  FakePlatform fake;
  Platform p = fake.platform();
  // Swaps the fake reader for readWholeFile so a real FIFO is opened; if that read blocked, this
  // test would hang instead of failing.
  p.ReadFile = readWholeFile;
  auto e = New(c, p);
  e->reloadAllowed(kT0);
  EXPECT_TRUE(e->Nets.empty());
  EXPECT_EQ(e->BadUntil, kT0 + 10'000);
  // Cleanup of the FIFO and its directory; reached only when the ASSERTs above held.
  unlink(fifo.c_str());
  rmdir(dir);
}

TEST(ParseAllowedNetworks, DistinctNetworksInOrder) {
  Result<std::vector<IPv4Prefix>> r =
      parseAllowedNetworks(R"(["203.0.113.0/24","198.51.100.0/24","203.0.113.0/24"])");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), nets24({ip(203, 0, 113, 0), ip(198, 51, 100, 0)}));
  Result<std::vector<IPv4Prefix>> bad = parseAllowedNetworks(R"(["198.51.100.0/23"])");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "\"198.51.100.0/23\": not a canonical IPv4 /24");
  // null gives the empty-array error, not a type error.
  Result<std::vector<IPv4Prefix>> empty = parseAllowedNetworks("null");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "no networks");
}

}  // namespace
}  // namespace halvex
