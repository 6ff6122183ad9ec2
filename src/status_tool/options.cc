#include "status_tool/options.h"

#include <charconv>

namespace halvex {
namespace {

bool parseBool(std::string_view v, bool* out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) {
      *out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

StatusCommandLine usageError(std::string complaint) {
  StatusCommandLine cl;
  cl.What = StatusCommandLine::Outcome::kUsageError;
  cl.Complaint = std::move(complaint);
  return cl;
}

}  // namespace

StatusCommandLine parseStatusCommandLine(std::span<const std::string_view> args) {
  StatusCommandLine cl;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option; "-" alone is one too
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usageError("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    bool* flag = name == "watch" ? &cl.Opts.Watch : name == "json" ? &cl.Opts.Json : nullptr;
    if (flag != nullptr) {
      bool on = true;
      if (has_value && !parseBool(value, &on)) {
        return usageError("invalid boolean value \"" + std::string(value) + "\" for -" +
                          std::string(name) + ": parse error");
      }
      *flag = on;
      continue;
    }
    if (name == "h" || name == "help") {
      cl.What = StatusCommandLine::Outcome::kHelp;
      return cl;
    }
    if (name != "config" && name != "prometheus" && name != "top") {
      return usageError("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      // The value is the next argument, whatever it looks like.
      if (i + 1 >= args.size()) return usageError("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    if (name == "config") {
      cl.Opts.ConfigPath = std::string(value);
    } else if (name == "prometheus") {
      if (value.empty()) return usageError("invalid value \"\" for -prometheus: empty path");
      cl.Opts.PrometheusPath = std::string(value);
    } else {
      size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 1000) {
        return usageError("invalid value \"" + std::string(value) +
                          "\" for -top: a whole number from 1 to 1000");
      }
      cl.Opts.Top = n;
    }
  }
  if (i < args.size()) {
    if (args[i].empty()) return usageError("invalid STATUS_FILE: empty path");
    cl.Opts.StatusFile = std::string(args[i++]);
  }
  if (i < args.size()) {
    const std::string extra(args[i]);
    return usageError(extra.starts_with("-") ? "options go before STATUS_FILE: " + extra
                                             : "one STATUS_FILE at most: " + extra);
  }
  if (cl.Opts.Watch && cl.Opts.Json) return usageError("-json and -watch do not go together");
  return cl;
}

std::string statusUsage() {
  return std::string(
             "Usage: halvex-status [options] [STATUS_FILE]\n"
             "Shows the halvex-collector status document STATUS_FILE, or the status_path of\n"
             "the configuration (a relative status_path is taken from the working directory,\n"
             "as the collector takes it).\n"
             "  -config string\n"
             "        configuration (default \"") +
         kDefaultConfigPath +
         "\")\n"
         "  -json\n"
         "        print the document as it is, for scripts\n"
         "  -prometheus file\n"
         "        also write the Prometheus text format to file, atomically\n"
         "  -top int\n"
         "        busy /24s shown, 1 to 1000 (default 10)\n"
         "  -watch\n"
         "        redraw every second until q or Ctrl-C\n"
         "Exit status: 0 fresh document, 1 document missing, stale, partial or invalid,\n"
         "2 usage error, 3 configuration not loaded or Prometheus file not written.\n";
}

}  // namespace halvex
