/*
 * Table-driven tests of the strict JSON reader. parseJson must accept exactly one value, keep the
 * later of duplicate keys and skip a byte order mark. It must refuse what a lenient reader lets
 * through, with a message naming byte, line and column. Depth is tested at the 64-level limit, one
 * level past it, and at a million levels, which passes only if refusal happens as the limit is
 * crossed. parseStringArray is checked for exact, element-numbered errors, and jsonQuote for
 * escaping that keeps a message on one line.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <string>

namespace halvex {
namespace {

// nested(3) is "[[[]]]": each array opens inside the last, so the depth equals `levels`.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ParseJson, AcceptsOneValueAndKeepsTheLaterDuplicate) {
  struct Case {
    const char* name;
    std::string text;
    // nullptr means only success is checked; the 64-level row compares no dump.
    const char* want;  // the tree, compact
  };
  // 2^64 does not fit 64 bits, so it arrives through number_float and dumps as a double. The
  // escaped surrogate pair becomes one four-byte UTF-8 sequence.
  const Case kCases[] = {
      {"object", R"({"a": [1, -2, 2.5, "x", true, null], "b": {}})",
       R"({"a":[1,-2,2.5,"x",true,null],"b":{}})"},
      {"scalar at the top", "  42\n", "42"},
      {"later duplicate wins", R"({"a": 1, "a": 2})", R"({"a":2})"},
      {"duplicate replaces a container whole", R"({"a": {"x": 1}, "a": {"y": 2}})",
       R"({"a":{"y":2}})"},
      {"duplicates inside an array element", R"([{"k": 1, "k": [3]}, 4])", R"([{"k":[3]},4])"},
      {"byte order mark skipped", "\xEF\xBB\xBF{}", "{}"},
      {"escaped surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"integer beyond 64 bits reads as a float", "18446744073709551616", "1.8446744073709552e+19"},
      {"64 levels", nested(64), nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<nlohmann::json> r = parseJson(c.text);
    // ASSERT ends the row before r.value() is read on a failure and shows the reader's message.
    ASSERT_TRUE(r.ok()) << r.error().message;
    if (c.want != nullptr) {
      EXPECT_EQ(r.value().dump(), c.want);
    }
  }
}

TEST(ParseJson, RefusesWhatALenientReaderLetsThrough) {
  struct Case {
    const char* name;
    std::string text;
    // A prefix, matched with starts_with, so a row can pin only the byte position where the
    // library's wording need not be fixed.
    const char* want;  // the message starts with this; it names the byte
  };
  const Case kCases[] = {
      {"empty", "", "malformed JSON at byte 1 (line 1, column 1): syntax error"},
      {"only blanks", " \n ", "malformed JSON at byte 4 (line 2, column 2): syntax error"},
      {"trailing garbage", "{} x", "malformed JSON at byte 4 (line 1, column 4): syntax error"},
      {"second value", "{}{}", "malformed JSON at byte 3 (line 1, column 3): syntax error"},
      {"line comment", "// note\n{}", "malformed JSON at byte 1 (line 1, column 1): syntax error"},
      {"block comment", "{\"a\": 1 /* note */}",
       "malformed JSON at byte 9 (line 1, column 9): syntax error"},
      {"float overflow", "[1e400]",
       "malformed JSON at byte 6 (line 1, column 6): number overflow parsing '1e400'"},
      {"negative overflow", "-1e999", "malformed JSON at byte 6 (line 1, column 6): number"},
      {"invalid UTF-8", "[\"\xFF\"]",
       "malformed JSON at byte 3 (line 1, column 3): syntax error while parsing value - "
       "invalid string: ill-formed UTF-8 byte; last read: '\"\\xff'"},
      {"overlong UTF-8", "[\"\xC0\xAF\"]", "malformed JSON at byte 3 (line 1, column 3)"},
      {"UTF-8 encoded surrogate in a key", "{\"\xED\xA0\x80\": 1}",
       "malformed JSON at byte 4 (line 1, column 4)"},
      {"unpaired surrogate escape", R"(["\ud800"])", "malformed JSON at byte 9 (line 1, column 9)"},
      {"raw control character", std::string("[\"a\0b\"]", 7),
       "malformed JSON at byte 4 (line 1, column 4)"},
      {"trailing comma", "{\n  \"a\": [1,\n   2,]\n}",
       "malformed JSON at byte 19 (line 3, column 6): syntax error"},
      {"leading zero", "[01]", "malformed JSON at byte 3 (line 1, column 3)"},
      {"NaN", "[NaN]", "malformed JSON at byte 2 (line 1, column 2)"},
      {"plus sign", "[+1]", "malformed JSON at byte 2 (line 1, column 2)"},
      {"single quotes", "['a']", "malformed JSON at byte 2 (line 1, column 2)"},
      {"unterminated", "{\"a\": [1, 2", "malformed JSON at byte 12 (line 1, column 12)"},
      {"65 levels", nested(65),
       "malformed JSON at byte 65 (line 1, column 65): nesting deeper than 64 levels"},
      {"65 levels behind a string with brackets", "{\"[{\\\"\": " + nested(64) + "}",
       "malformed JSON at byte 73 (line 1, column 73): nesting deeper than 64 levels"},
  };
  // ASSERT_FALSE ends the row before r.error() is read on a text that was wrongly accepted.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<nlohmann::json> r = parseJson(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with(c.want)) << r.error().message;
  }
}

// A hostile file of a million brackets is refused at level 65 instead of recursing.
TEST(ParseJson, DeepNestingIsRefusedWithoutRecursion) {
  // The message equals the 65-level row exactly: the reader stops at the 65th bracket whatever
  // follows.
  Result<nlohmann::json> r = parseJson(std::string(1'000'000, '[') + std::string(1'000'000, ']'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "malformed JSON at byte 65 (line 1, column 65): nesting deeper than 64 levels");
}

TEST(ParseStringArray, ReadsStringsAndNull) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> want;
    // nullptr means the read must succeed and yield `want`; otherwise the message must match
    // exactly.
    const char* error;  // exact message, or nullptr when it reads
  };
  // The element number is the count of strings already read. ["a","b",false] fails with two read,
  // so "element 2". [["a"]] fails at the inner '[' before any string, so "element 0".
  const Case kCases[] = {
      {"two strings",
       R"(["198.51.100.0/24", "203.0.113.0/24"])",
       {"198.51.100.0/24", "203.0.113.0/24"},
       nullptr},
      {"empty array", "[]", {}, nullptr},
      {"null is an empty array", " null ", {}, nullptr},
      {"null element is an empty string", R"(["a", null])", {"a", ""}, nullptr},
      {"duplicates kept in order", R"(["b", "a", "b"])", {"b", "a", "b"}, nullptr},
      {"object", R"({"a": "b"})", {}, "expected a JSON array of strings, got object"},
      {"string", R"("a")", {}, "expected a JSON array of strings, got string"},
      {"number", "24", {}, "expected a JSON array of strings, got number"},
      {"number element", R"(["a", 24])", {}, "element 1: expected a string, got number"},
      {"nested array", R"([["a"]])", {}, "element 0: expected a string, got array"},
      {"boolean element", R"(["a", "b", false])", {}, "element 2: expected a string, got boolean"},
      {"malformed",
       R"(["a",])",
       {},
       "malformed JSON at byte 6 (line 1, column 6): syntax error while parsing value - "
       "unexpected ']'; expected '[', '{', or a literal"},
      {"trailing garbage",
       R"(["a"] ["b"])",
       {},
       "malformed JSON at byte 7 (line 1, column 7): syntax error while parsing value - "
       "unexpected '['; expected end of input"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<std::string>> r = parseStringArray(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r.value(), c.want);
    } else {
      ASSERT_FALSE(r.ok());
      // Exact equality here, unlike the prefix match above, so these rows pin the library's
      // wording of the malformed cases too.
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(JsonQuote, KeepsAMessageOnOneLine) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // The explicit length 5 keeps the embedded NUL. DEL (0x7f) is escaped like the control bytes,
  // while multi-byte UTF-8 passes through unchanged.
  const Case kCases[] = {
      {"plain", "192.0.2.300", R"("192.0.2.300")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"newline and tab", "a\nb\tc", R"("a\nb\tc")"},
      {"other control bytes", std::string("a\0b\x1f\x7f", 5), R"("a\u0000b\u001f\u007f")"},
      {"UTF-8 kept", "K\xE2\x84\xAA", "\"K\xE2\x84\xAA\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonQuote(c.text), c.want);
  }
}

}  // namespace
}  // namespace halvex
