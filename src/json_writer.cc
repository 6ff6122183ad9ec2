/*
 * Turns values into compact JSON text. appendEscaped makes any byte string a valid one-line JSON
 * string body, and formatDouble lays out the shortest round-trip digits of a double. JsonWriter
 * strings the tokens together: it calls separate before each key, value or opening bracket and
 * sets need_comma_ after each value or closing bracket, so commas follow from call order alone. A
 * double that formatDouble refuses becomes null, and the first such value is kept as the writer's
 * error.
 */
#include "json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace halvex {

// The fast path needs every byte to be printable ASCII other than quote and backslash; a single
// other byte sends the whole string through the byte loop below.
void appendEscaped(std::string& out, std::string_view s) {
  // Keys and texts of this document are almost always plain ASCII: copy them whole.
  if (std::all_of(s.begin(), s.end(), [](char ch) {
        auto u = static_cast<unsigned char>(ch);
        return u >= 0x20 && u < 0x7f && u != '"' && u != '\\';
      })) {
    out.append(s);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Length of a well-formed sequence starting here (RFC 3629 table), 0 if none.
    size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    }
    // A lead byte needs all its continuation bytes present, each of the form 10xxxxxx; a sequence
    // cut short by the end of s fails here.
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (ok && len >= 3) {
      unsigned char c1 = p[i + 1];
      if (c == 0xE0) ok = c1 >= 0xA0;  // overlong
      if (c == 0xED) ok = c1 <= 0x9F;  // surrogates
      if (c == 0xF0) ok = c1 >= 0x90;  // overlong
      if (c == 0xF4) ok = c1 <= 0x8F;  // above U+10FFFF
    }
    if (ok) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      // Only the lead byte is replaced and the scan resumes at the next byte. So ED A0 80 yields
      // three U+FFFD: ED fails the surrogate check, then A0 and 80 have no sequence length.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
}

size_t formatDouble(double v, char* out) {
  if (!std::isfinite(v)) return 0;
  if (v == 0) {
    if (std::signbit(v)) {
      std::memcpy(out, "-0", 2);
      return 2;
    }
    out[0] = '0';
    return 1;
  }
  // to_chars gives the shortest round-trip digits as d.ddd e±XX; keep the digits and the
  // exponent and lay them out ourselves.
  char sci[kMaxDoubleText];
  auto [end, ec] =
      std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific);
  if (ec != std::errc()) return 0;
  char digits[20];
  size_t nd = 0;
  const char* p = sci;
  // Collects the digits without the point: 1500 comes as 1.5e+03, giving digits 15, nd 2 and exp10
  // 3.
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp10 = 0;
  // from_chars takes no leading plus, so it is skipped; a minus is parsed as part of the number.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);

  char* o = out;
  if (v < 0) *o++ = '-';
  const double mag = std::fabs(v);
  if (mag >= 1e-6 && mag < 1e21) {
    const int n = static_cast<int>(nd);
    // With 1500, exp10 3 is at least nd - 1 = 1, so 15 is followed by 3 - 1 = 2 zeros.
    if (exp10 >= n - 1) {  // an integer: all digits, then zeros
      std::memcpy(o, digits, nd);
      o += nd;
      for (int k = 0; k < exp10 - (n - 1); ++k) *o++ = '0';
    } else if (exp10 >= 0) {  // point inside the digits
      std::memcpy(o, digits, static_cast<size_t>(exp10) + 1);
      o += exp10 + 1;
      *o++ = '.';
      std::memcpy(o, digits + exp10 + 1, nd - static_cast<size_t>(exp10) - 1);
      o += nd - static_cast<size_t>(exp10) - 1;
    } else {  // 0.000ddd
      *o++ = '0';
      *o++ = '.';
      // For 0.25 (2.5e-01, exp10 -1) this writes no zeros after "0.", then the digits 25.
      for (int k = 0; k < -exp10 - 1; ++k) *o++ = '0';
      std::memcpy(o, digits, nd);
      o += nd;
    }
  } else {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, nd - 1);
      o += nd - 1;
    }
    *o++ = 'e';
    *o++ = exp10 < 0 ? '-' : '+';
    // to_chars writes the exponent magnitude unpadded, so 5e-7 rather than 5e-07.
    o = std::to_chars(o, out + kMaxDoubleText, exp10 < 0 ? -exp10 : exp10).ptr;
  }
  return static_cast<size_t>(o - out);
}

void JsonWriter::key(std::string_view k) {
  separate();
  quoted(k);
  out_.push_back(':');
  // Kept only to name the key in a later number error; separate has left need_comma_ false, so the
  // value follows the colon without a comma.
  last_key_.assign(k);
}

void JsonWriter::quoted(std::string_view s) {
  out_.push_back('"');
  appendEscaped(out_, s);
  out_.push_back('"');
}

void JsonWriter::string(std::string_view s) {
  separate();
  quoted(s);
  need_comma_ = true;
}

void JsonWriter::int64(int64_t v) {
  separate();
  char buf[24];
  // 24 bytes hold the 20 digits of the widest value plus a sign.
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  need_comma_ = true;
}

void JsonWriter::uint64(uint64_t v) {
  separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  need_comma_ = true;
}

void JsonWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  need_comma_ = true;
}

void JsonWriter::number(double v) {
  char buf[kMaxDoubleText];
  size_t n = formatDouble(v, buf);
  if (n == 0) {
    // Only the first unwritable value is recorded; last_key_ is whatever key was written most
    // recently.
    if (!error_) {
      const char* what = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
      error_ = Error{"json: unsupported value " + std::string(what) + " for \"" + last_key_ + "\""};
    }
    // Keep the text well formed; the document is refused anyway.
    separate();
    out_ += "null";
    need_comma_ = true;
    return;
  }
  separate();
  out_.append(buf, n);
  need_comma_ = true;
}

}  // namespace halvex
