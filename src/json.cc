#include "json.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "json_writer.h"

namespace halvex {
namespace {

using Json = nlohmann::json;

// "malformed JSON at byte N (line L, column C): why". `at` counts bytes from 1; the line
// and column are those of that byte, so an operator can find it in an editor.
Error malformed(std::string_view text, size_t at, std::string_view why) {
  if (at > text.size() + 1) at = text.size() + 1;
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i + 1 < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error{"malformed JSON at byte " + std::to_string(at) + " (line " + std::to_string(line) +
               ", column " + std::to_string(at - line_start) + "): " + std::string(why)};
}

// The library's reason without its "[json.exception...] parse error at line L, column C: "
// preamble, in printable ASCII: it may quote bytes of the rejected input, and a log line
// must stay one line of text.
std::string libraryReason(const std::string& what) {
  std::string_view s = what;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find("] ");
    if (close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  if (s.starts_with("parse error")) {
    size_t colon = s.find(": ");
    if (colon != std::string_view::npos) s.remove_prefix(colon + 2);
  }
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    if (ch >= 0x20 && ch < 0x7f) {
      out.push_back(static_cast<char>(ch));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", ch);
      out += buf;
    }
  }
  return out;
}

// Byte offset of the bracket that opens nesting level `level`. Only called after the
// reader accepted every byte up to that bracket, so the scan's view of strings is right.
size_t offsetOfLevel(std::string_view text, int level) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth == level) return i;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return text.size();
}

// Stands between the library's reader and a JsonEvents handler: counts nesting, stopping
// at the first level past kMaxJsonDepth, and keeps the reader's own parse error.
class StrictReader final : public Json::json_sax_t {
 public:
  explicit StrictReader(JsonEvents& inner) : inner_(inner) {}

  bool null() override { return inner_.null(); }
  bool boolean(bool v) override { return inner_.boolean(v); }
  bool number_integer(number_integer_t v) override { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override {
    return inner_.number_float(v, s);
  }
  bool string(string_t& v) override { return inner_.string(v); }
  // Binary values come only from the binary formats, never from JSON text.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t n) override { return enter() && inner_.start_object(n); }
  bool key(string_t& v) override { return inner_.key(v); }
  bool end_object() override {
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t n) override { return enter() && inner_.start_array(n); }
  bool end_array() override {
    --depth_;
    return inner_.end_array();
  }
  bool parse_error(std::size_t at, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_at_ = at;
    error_why_ = libraryReason(ex.what());
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool failed() const { return error_at_.has_value(); }
  size_t error_at() const { return *error_at_; }
  const std::string& error_why() const { return error_why_; }

 private:
  bool enter() {
    if (++depth_ > kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  JsonEvents& inner_;
  int depth_ = 0;
  bool too_deep_ = false;
  std::optional<size_t> error_at_;
  std::string error_why_;
};

// Builds the tree without recursion: `open_` holds the containers being filled, innermost
// last. A pointer into a container stays valid while that container is open, because a
// parent gains no element before its open child is closed.
class TreeBuilder final : public JsonEvents {
 public:
  Json& root() { return root_; }

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    open_.push_back(place(Json::object()));
    return true;
  }
  bool key(string_t& k) override {
    // operator[] on an existing key hands back its slot, so a later duplicate replaces
    // the earlier value whole.
    slot_ = &(*open_.back())[k];
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }

 private:
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  Json* place(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* parent = open_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  Json root_;
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
};

// Reads `["a", "b", ...]` or `null` straight into strings, without a tree.
class StringArrayReader final : public JsonEvents {
 public:
  std::vector<std::string>& out() { return out_; }

  bool null() override {
    if (depth_ == 0) return true;
    out_.emplace_back();
    return true;
  }
  bool boolean(bool) override { return wrong("boolean"); }
  bool number_integer(number_integer_t) override { return wrong("number"); }
  bool number_unsigned(number_unsigned_t) override { return wrong("number"); }
  bool number_float(number_float_t, const string_t&) override { return wrong("number"); }
  bool string(string_t& v) override {
    if (depth_ == 0) return wrong("string");
    out_.push_back(std::move(v));
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return wrong("object"); }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool start_array(std::size_t) override {
    if (depth_ != 0) return wrong("array");
    depth_ = 1;
    return true;
  }
  bool end_array() override {
    depth_ = 0;
    return true;
  }

 private:
  bool wrong(const char* got) {
    if (depth_ == 0) {
      return stop(Error{std::string("expected a JSON array of strings, got ") + got});
    }
    return stop(
        Error{"element " + std::to_string(out_.size()) + ": expected a string, got " + got});
  }

  std::vector<std::string> out_;
  int depth_ = 0;
};

}  // namespace

MaybeError readJson(std::string_view text, JsonEvents& events) {
  StrictReader reader(events);
  try {
    bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &reader,
                              nlohmann::json::input_format_t::json, /*strict=*/true,
                              /*ignore_comments=*/false);
    if (reader.failed()) return malformed(text, reader.error_at(), reader.error_why());
    if (reader.too_deep()) {
      return malformed(text, offsetOfLevel(text, kMaxJsonDepth + 1) + 1,
                       "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    if (events.stopped()) return events.stopped();
    if (!ok) return Error{"malformed JSON"};
    return std::nullopt;
  } catch (const std::exception& e) {
    // Only allocation can fail here; the reader reports malformed input as values.
    return Error{std::string("reading JSON: ") + e.what()};
  } catch (...) {
    return Error{"reading JSON failed"};
  }
}

Result<nlohmann::json> parseJson(std::string_view text) {
  TreeBuilder tree;
  if (MaybeError e = readJson(text, tree)) return *e;
  return std::move(tree.root());
}

Result<std::vector<std::string>> parseStringArray(std::string_view text) {
  StringArrayReader reader;
  if (MaybeError e = readJson(text, reader)) return *e;
  return std::move(reader.out());
}

std::string jsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  appendEscaped(out, text);
  out.push_back('"');
  return out;
}

}  // namespace halvex
