// The option syntax the three commands share (halvex-collector, halvex-status,
// halvex-replay), in the style operators know from other daemons' flag parsers.
//
// An option takes one or two leading dashes: -name, --name, -name=value, --name=value.
// The options end at "--" (which is dropped) or at the first argument that is not an
// option; "-" alone is not one. What follows is the command's positional arguments.
// FlagReader only splits the arguments: which names exist, what their values mean and
// what happens to a repeated option is the command's business. Its complaints are the
// usage errors every command prints alike.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace halvex {

// What a command line asks for; `T` holds the command's options.
template <typename T>
struct ParsedCommandLine {
  enum class Outcome {
    kRun,         // Opts is set
    kHelp,        // print the usage summary, exit 0
    kUsageError,  // print Complaint and the usage summary, exit 2
  };
  Outcome What = Outcome::kRun;
  T Opts;
  std::string Complaint;  // one line, without the newline

  static ParsedCommandLine usageError(std::string complaint) {
    ParsedCommandLine cl;
    cl.What = Outcome::kUsageError;
    cl.Complaint = std::move(complaint);
    return cl;
  }
};

// The spellings of a switch's value: 1 t T true TRUE True, 0 f F false FALSE False.
std::optional<bool> parseFlagBool(std::string_view text);

class FlagReader {
 public:
  // `args` are the arguments after the program name; they must outlive the reader.
  explicit FlagReader(std::span<const std::string_view> args) : args_(args) {}

  // Moves to the next option. False at the end of the options, or when an argument is
  // not a well-formed option (then failed()).
  bool next();

  std::string_view name() const { return name_; }    // without dashes and "=value"
  std::string_view value() const { return value_; }  // after '=', or the taken argument
  bool hasValue() const { return has_value_; }

  // For an option that takes a value: keeps the one after '=', else takes the next
  // argument, whatever it looks like. False (failed()) when there is none.
  bool takeValue();

  // For a switch: true without a value, else the value's spelling. False (failed()) when
  // the value is no boolean; `*on` is left alone then.
  bool readSwitch(bool* on);

  // The complaint for an option the command does not know.
  std::string notDefined() const { return "flag provided but not defined: -" + std::string(name_); }

  bool failed() const { return !complaint_.empty(); }
  const std::string& complaint() const { return complaint_; }

  // The arguments after the options; valid once next() has returned false without failing.
  std::span<const std::string_view> positional() const { return args_.subspan(at_); }

 private:
  std::span<const std::string_view> args_;
  size_t at_ = 0;  // the next argument to read
  std::string_view name_;
  std::string_view value_;
  bool has_value_ = false;
  std::string complaint_;
};

}  // namespace halvex
