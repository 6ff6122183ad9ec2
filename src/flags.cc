/*
 * Splits command-line arguments for the shared option syntax, moving a cursor, at_, over the
 * argument list. next() reads one option and splits off an inline value at the first '='. The
 * command then calls takeValue(), which may consume the following argument, or readSwitch(), which
 * reads the inline value as a boolean. Any failure leaves a complaint, and a non-empty complaint
 * is what failed() reports.
 */
#include "flags.h"

namespace halvex {

std::optional<bool> parseFlagBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

bool FlagReader::next() {
  if (at_ >= args_.size()) return false;
  const std::string_view arg = args_[at_];
  // Covers the empty string and a lone "-". at_ stays put, so positional() starts with this
  // argument.
  if (arg.size() < 2 || arg[0] != '-') return false;  // first non-option; "-" alone is one too
  size_t dashes = 1;
  if (arg[1] == '-') {
    if (arg.size() == 2) {  // "--" ends the options
      ++at_;
      return false;
    }
    dashes = 2;
  }
  std::string_view name = arg.substr(dashes);
  // Rejects "---x", "--=1" and "-=", without advancing at_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    complaint_ = "bad flag syntax: " + std::string(arg);
    return false;
  }
  ++at_;
  value_ = {};
  has_value_ = false;
  // Splits at the first '=', so "-a=b=c" names a with the value "b=c".
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value_ = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value_ = true;
  }
  name_ = name;
  return true;
}

bool FlagReader::takeValue() {
  if (has_value_) return true;
  if (at_ >= args_.size()) {
    complaint_ = "flag needs an argument: -" + std::string(name_);
    return false;
  }
  value_ = args_[at_++];
  has_value_ = true;
  return true;
}

bool FlagReader::readSwitch(bool* on) {
  // A switch never takes the next argument: "-x false" sets x and leaves "false" as the first
  // positional argument.
  if (!has_value_) {
    *on = true;
    return true;
  }
  const std::optional<bool> b = parseFlagBool(value_);
  if (!b) {
    complaint_ = "invalid boolean value \"" + std::string(value_) + "\" for -" +
                 std::string(name_) + ": parse error";
    return false;
  }
  *on = *b;
  return true;
}

}  // namespace halvex
