/*
 * Checks formatDouble against fixed cases at the plain/exponent borders and at extreme magnitudes,
 * its refusal of NaN and infinities, and its round trip over random bit patterns. It then checks
 * JsonWriter's comma placement, escaping, UTF-8 repair and first-error reporting on whole
 * documents.
 */
#include "json_writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace halvex {
namespace {

std::string format(double v) {
  char buf[kMaxDoubleText];
  // formatDouble returns 0 on refusal, so a refused value formats as an empty string.
  return std::string(buf, formatDouble(v, buf));
}

TEST(FormatDouble, ShortestRoundTripInPlainOrExponentForm) {
  struct Case {
    const char* name;
    double v;
    const char* want;
  };
  const Case kCases[] = {
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"integer", 1500, "1500"},
      {"quarter", 0.25, "0.25"},
      {"negative", -1.5, "-1.5"},
      {"1e20 is still plain", 1e20, "100000000000000000000"},
      {"largest below 1e21", std::nextafter(1e21, 0.0), "999999999999999900000"},
      {"1e21 switches to exponent form", 1e21, "1e+21"},
      {"1e100", 1e100, "1e+100"},
      {"2^60 keeps only its shortest digits", 1152921504606846976.0, "1152921504606847000"},
      {"1e-6 is still plain", 1e-6, "0.000001"},
      {"1e-5", 1e-5, "0.00001"},
      {"just below 1e-6", std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {"1e-7 has no leading zero in its exponent", 1e-7, "1e-7"},
      {"5e-7", 5e-7, "5e-7"},
      {"1.5e-10", 1.5e-10, "1.5e-10"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"smallest normal", DBL_MIN, "2.2250738585072014e-308"},
      {"largest double", DBL_MAX, "1.7976931348623157e+308"},
      {"negative largest double", -DBL_MAX, "-1.7976931348623157e+308"},
      {"0.1 + 0.2 needs 17 digits", 0.1 + 0.2, "0.30000000000000004"},
      {"one ulp above 1", 1.0000000000000002, "1.0000000000000002"},
      {"17 digits with the point inside", 123456.78901234567, "123456.78901234567"},
      {"17 digits, integer", 12345678901234568.0, "12345678901234568"},
      {"a third", 1.0 / 3, "0.3333333333333333"},
      {"gigabit threshold", 1e9, "1000000000"},
  };
  for (const Case& c : kCases) {
    // SCOPED_TRACE names the failing case in each failure message from this loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format(c.v), c.want);
  }
}

TEST(FormatDouble, RefusesNaNAndInfinities) {
  char buf[kMaxDoubleText];
  EXPECT_EQ(formatDouble(std::numeric_limits<double>::quiet_NaN(), buf), 0u);
  EXPECT_EQ(formatDouble(std::numeric_limits<double>::infinity(), buf), 0u);
  EXPECT_EQ(formatDouble(-std::numeric_limits<double>::infinity(), buf), 0u);
}

// Any finite bit pattern reads back to the same value and fits the buffer.
TEST(FormatDouble, RandomBitPatternsReadBack) {
  // Seeded from gtest's random seed and traced, so a failing pattern can be reproduced by running
  // again with that seed.
  const unsigned seed = static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 200'000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // About one pattern in 2048 has an all-ones exponent and is NaN or infinite; those are
    // skipped.
    if (!std::isfinite(v)) continue;
    std::string s = format(v);
    ASSERT_LE(s.size(), kMaxDoubleText);
    double back = std::strtod(s.c_str(), nullptr);
    // Compares bits rather than values, so -0 against 0, or any change in the last bit, fails.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
  }
}

TEST(JsonWriter, PlacesCommasAndEscapesText) {
  JsonWriter w;
  w.beginObject();
  w.key("a");
  w.beginArray();
  // The extremes of both integer types check that the 24-byte buffers hold every digit and the
  // sign.
  w.int64(std::numeric_limits<int64_t>::min());
  w.uint64(std::numeric_limits<uint64_t>::max());
  w.boolean(true);
  w.beginObject();
  // Empty containers check that close sets need_comma_ after open cleared it, giving {} and []
  // with commas between siblings.
  w.endObject();
  w.beginArray();
  w.endArray();
  w.endArray();
  w.key("quote\"back\\slash");
  w.string("nl\n tab\t cr\r bs\b ff\f nul\x01\x1f del\x7f");
  w.key("utf8");
  w.string("\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
  w.key("bad");
  // Each malformed piece is rejected a different way: a stray FF, a C3 lead followed by plain c,
  // an encoded surrogate, and an overlong C0 lead outside C2..DF.
  w.string(
      "a\xff"
      "b\xc3"
      "c\xed\xa0\x80"
      "d\xc0\xaf");
  w.key("n");
  w.number(0.5);
  w.endObject();
  EXPECT_FALSE(w.error());
  EXPECT_EQ(w.text(),
            "{\"a\":[-9223372036854775808,18446744073709551615,true,{},[]],"
            "\"quote\\\"back\\\\slash\":\"nl\\n tab\\t cr\\r bs\\b ff\\f nul\\u0001\\u001f "
            "del\\u007f\","
            "\"utf8\":\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\","
            "\"bad\":\"a\xef\xbf\xbd"
            "b\xef\xbf\xbd"
            "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
            "d\xef\xbf\xbd\xef\xbf\xbd\","
            "\"n\":0.5}");
}

TEST(JsonWriter, NonFiniteNumberFailsNamingTheKey) {
  JsonWriter w;
  w.beginObject();
  w.key("peak_pps");
  // Both keys get a non-finite value; the error must still name the first, peak_pps, since later
  // ones do not replace it.
  w.number(std::numeric_limits<double>::infinity());
  w.key("bps");
  w.number(std::numeric_limits<double>::quiet_NaN());
  w.endObject();
  ASSERT_TRUE(w.error());
  EXPECT_EQ(w.error()->message, "json: unsupported value +Inf for \"peak_pps\"");
}

}  // namespace
}  // namespace halvex
