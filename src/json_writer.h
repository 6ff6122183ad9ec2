// A small compact JSON writer for the status document: no blanks between tokens, no
// trailing newline, integers written as integers, 64-bit floats in the shortest form that
// reads back to the same value.
//
// Used on the status writer thread every 250 ms; one JsonWriter per document. Commas are
// placed by the writer; the caller only opens, closes and writes keys and values in order.
// A value that JSON cannot carry (NaN, an infinity) does not stop the writer; it records
// the first such value and the key it was written under, and the caller fails the document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace halvex {

// Longest text formatDouble writes: "-0.000001234567890123456" and
// "-1.2345678901234567e-308" both fit.
inline constexpr size_t kMaxDoubleText = 32;

// Writes `v` into `out` (kMaxDoubleText bytes): the shortest decimal digits that read back
// to `v`, laid out in plain notation for 0 and for magnitudes in [1e-6, 1e21) (1500, 0.25,
// 100000000000000000000), else in exponent form with a signed exponent and no leading
// zeros (1e+21, 5e-7). -0 is "-0". Returns the length, or 0 when `v` is NaN or infinite.
size_t formatDouble(double v, char* out);

// Appends `s` as the body of a JSON string (no quotes). Control characters (DEL too), '"'
// and '\' are escaped; bytes that are not valid UTF-8 become U+FFFD, so the text is valid
// JSON and stays on one line whatever it holds.
void appendEscaped(std::string& out, std::string_view s);

class JsonWriter {
 public:
  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  // Room for `bytes` of text, so a large document grows its buffer once.
  void reserve(size_t bytes) { out_.reserve(bytes); }

  // An object key; the next call writes its value.
  void key(std::string_view k);

  void string(std::string_view s);
  void int64(int64_t v);
  void uint64(uint64_t v);
  void boolean(bool v);
  // NaN or an infinity writes nothing and records the error (the document is then lost).
  void number(double v);

  const MaybeError& error() const { return error_; }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = false;
  }
  void open(char c) {
    separate();
    out_.push_back(c);
  }
  void close(char c) {
    out_.push_back(c);
    need_comma_ = true;
  }
  void quoted(std::string_view s);

  std::string out_;
  // After a value or a closing bracket the next value or key needs a comma; after an
  // opening bracket or a key it does not.
  bool need_comma_ = false;
  std::string last_key_;  // named in the error of a value that cannot be written
  MaybeError error_;
};

}  // namespace halvex
