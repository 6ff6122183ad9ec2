/*
 * Table-driven tests of the strict IPv4 text rules. Each case carries a name that SCOPED_TRACE
 * attaches to any failure, so a failing row can be found in its table. The parsers are checked
 * against accepted values and near look-alikes: leading zeros, short forms, blanks, NULs, ports
 * and IPv6. The exporter rule is checked against its exact error text, and the formatters against
 * fixed strings. A final sweep sends every octet value in every position back through the strict
 * parsers.
 */
#include "ipv4.h"

#include <gtest/gtest.h>

#include <string>

namespace halvex {
namespace {

using std::string_literals::operator""s;

TEST(ParseIPv4, TakesOnlyStrictDottedQuads) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<uint32_t> want;
  };
  const Case kCases[] = {
      {"documentation address", "192.0.2.1", 0xC0000201u},
      {"zero", "0.0.0.0", 0u},
      {"all ones", "255.255.255.255", 0xFFFFFFFFu},
      {"zero fields", "10.0.0.0", 0x0A000000u},
      {"field over 255", "192.0.2.256", std::nullopt},
      {"field of four digits", "1.2.3.1000", std::nullopt},
      {"leading zero", "192.0.2.01", std::nullopt},
      {"leading zero first", "010.0.0.0", std::nullopt},
      {"double zero", "1.2.3.00", std::nullopt},
      {"three fields", "192.0.2", std::nullopt},
      {"five fields", "192.0.2.1.5", std::nullopt},
      {"empty field", "192..2.1", std::nullopt},
      {"trailing dot", "192.0.2.", std::nullopt},
      {"leading blank", " 192.0.2.1", std::nullopt},
      {"trailing blank", "192.0.2.1 ", std::nullopt},
      {"trailing newline", "192.0.2.1\n", std::nullopt},
      {"hexadecimal", "0x7f.0.0.1", std::nullopt},
      {"short form", "127.1", std::nullopt},
      {"single number", "3221225985", std::nullopt},
      {"sign", "+1.2.3.4", std::nullopt},
      {"negative", "1.2.3.-4", std::nullopt},
      {"with a length", "192.0.2.0/24", std::nullopt},
      {"with a port", "192.0.2.1:2055", std::nullopt},
      {"embedded NUL", "192.0.2.1\0"s, std::nullopt},
      {"non-ASCII digit", "192.0.2.\xD9\xA1", std::nullopt},
      {"empty", "", std::nullopt},
      {"IPv6", "::1", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // EXPECT_EQ on optionals holds for nullopt against nullopt and for equal values, so one line
    // checks both accepted and refused rows.
    EXPECT_EQ(parseIPv4(c.text), c.want);
  }
}

TEST(ParseCanonicalPrefix, TakesOnlyCanonicalPrefixes) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<IPv4Prefix> want;
  };
  const Case kCases[] = {
      {"a /24", "192.0.2.0/24", IPv4Prefix{0xC0000200u, 24}},
      {"a /8", "10.0.0.0/8", IPv4Prefix{0x0A000000u, 8}},
      {"a /15", "198.18.0.0/15", IPv4Prefix{0xC6120000u, 15}},
      {"a host", "192.0.2.1/32", IPv4Prefix{0xC0000201u, 32}},
      {"everything", "0.0.0.0/0", IPv4Prefix{0, 0}},
      {"host bits", "192.0.2.1/24", std::nullopt},
      {"host bits of a /8", "10.0.0.1/8", std::nullopt},
      {"host bits of a /0", "1.0.0.0/0", std::nullopt},
      {"odd bit of a /23", "192.0.3.0/23", std::nullopt},
      {"leading zero in the address", "010.0.0.0/8", std::nullopt},
      {"leading zero in the length", "192.0.2.0/024", std::nullopt},
      {"double zero length", "0.0.0.0/00", std::nullopt},
      {"signed length", "192.0.2.0/+24", std::nullopt},
      {"negative length", "192.0.2.0/-0", std::nullopt},
      {"length over 32", "192.0.2.0/33", std::nullopt},
      {"three-digit length", "192.0.2.0/100", std::nullopt},
      {"no length", "192.0.2.0/", std::nullopt},
      {"no slash", "192.0.2.0", std::nullopt},
      {"two lengths", "192.0.2.0/24/24", std::nullopt},
      {"blank before the length", "192.0.2.0/ 24", std::nullopt},
      {"blank after the length", "192.0.2.0/24 ", std::nullopt},
      {"bad address", "192.0.2.300/24", std::nullopt},
      {"IPv4-mapped IPv6", "::ffff:192.0.2.0/120", std::nullopt},
      {"IPv6", "2001:db8::/32", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The comparison relies on IPv4Prefix's defaulted operator==, which checks both Addr and Len.
    EXPECT_EQ(parseCanonicalPrefix(c.text), c.want);
  }
}

TEST(ParseIPAddress, TakesStrictIPv4AndIPv6Text) {
  struct Case {
    const char* name;
    std::string text;
    // An empty string means the text must parse with no error.
    std::string error;  // exact message, or empty when it parses
  };
  const Case kCases[] = {
      {"IPv4", "192.0.2.1", ""},
      {"IPv6", "2001:db8::1", ""},
      {"IPv6 unspecified", "::", ""},
      {"IPv6 full form", "2001:0db8:0000:0000:0000:0000:0000:0001", ""},
      {"IPv4-mapped IPv6", "::ffff:192.0.2.1", ""},
      {"field over 255", "192.0.2.300", R"(exporter "192.0.2.300": not an IP address)"},
      {"leading zero", "192.0.2.01", R"(exporter "192.0.2.01": not an IP address)"},
      {"short form", "127.1", R"(exporter "127.1": not an IP address)"},
      {"mapped with a leading zero", "::ffff:192.0.2.01",
       R"(exporter "::ffff:192.0.2.01": not an IP address)"},
      {"zone", "fe80::1%eth0", R"(exporter "fe80::1%eth0": not an IP address)"},
      {"prefix", "2001:db8::/32", R"(exporter "2001:db8::/32": not an IP address)"},
      {"host name", "router.example", R"(exporter "router.example": not an IP address)"},
      {"with a port", "192.0.2.1:2055", R"(exporter "192.0.2.1:2055": not an IP address)"},
      {"blank", " ::1", R"(exporter " ::1": not an IP address)"},
      {"cut short by a NUL", "::1\0junk"s, R"(exporter "::1\u0000junk": not an IP address)"},
      {"newline stays escaped", "::1\n", R"(exporter "::1\n": not an IP address)"},
      {"longer than any address", std::string(60, ':'),
       "exporter \"" + std::string(60, ':') + "\": not an IP address"},
      {"empty", "", R"(exporter "": not an IP address)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MaybeError e = parseIPAddress(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, that is when e holds an
      // error.
      EXPECT_FALSE(e) << e->message;
    } else {
      // ASSERT_TRUE ends the case before e->message is read if no error came back.
      ASSERT_TRUE(e);
      EXPECT_EQ(e->message, c.error);
    }
  }
}

TEST(FormatIPv4, WritesDottedQuadsAndSlash24Keys) {
  struct Case {
    uint32_t addr;
    const char* ip;
    const char* prefix24;
  };
  const Case kCases[] = {
      {0, "0.0.0.0", "0.0.0.0/24"},
      {0xC0000201u, "192.0.2.1", "192.0.2.0/24"},
      {0x0A640A09u, "10.100.10.9", "10.100.10.0/24"},
      {0xFFFFFFFFu, "255.255.255.255", "255.255.255.0/24"},
      {0x01090A63u, "1.9.10.99", "1.9.10.0/24"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ip);
    char buf[16];
    size_t n = formatIPv4(c.addr, buf);
    EXPECT_EQ(std::string(buf, n), c.ip);
    EXPECT_EQ(buf[n], '\0');
    char key[kMaxPrefixText];
    n = formatPrefix24(c.addr, key);
    EXPECT_EQ(std::string(key, n), c.prefix24);
    EXPECT_EQ(key[n], '\0');
    // address gets the masked key while formatPrefix24 above got the raw address; both must print
    // the same text because the low octet is ignored.
    EXPECT_EQ(address(c.addr & kMask24), c.prefix24);
  }
}

// Every octet value in every position survives formatting and strict parsing.
TEST(FormatIPv4, RoundTripsThroughTheStrictParsers) {
  // `shift` picks the octet position under test. The top octet is fixed at 1 unless v occupies it;
  // for example, shift 8 with v 200 gives 1.0.200.0.
  for (int shift = 0; shift < 32; shift += 8) {
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t addr = (v << shift) | (shift == 24 ? 0 : 0x01000000u);
      // One buffer of kMaxPrefixText bytes serves both formats, since 18 is at least the 16 a
      // dotted quad needs.
      char buf[kMaxPrefixText];
      EXPECT_EQ(parseIPv4(std::string_view(buf, formatIPv4(addr, buf))), addr);
      EXPECT_EQ(parseCanonicalPrefix(std::string_view(buf, formatPrefix24(addr, buf))),
                (IPv4Prefix{addr & kMask24, 24}));
    }
  }
}

}  // namespace
}  // namespace halvex
