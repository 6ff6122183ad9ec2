/*
 * Parses halvex-replay's command line into ReplayOptions, and converts times given as epoch ms or
 * RFC 3339 text. parseReplayCommandLine walks the flags with a FlagReader: help and quiet are
 * handled first, then each value-taking option is checked and stored, and finally the single
 * capture argument and the ordering between options are checked. Every failure returns a usage
 * error carrying its complaint; time values go through parseTimeMS.
 */
#include "replay/replay_options.h"

#include <charconv>
#include <ctime>

#include "ipv4.h"

namespace halvex {
namespace {

template <typename T>
bool parseInt(std::string_view s, T* out) {
  // The whole text must be consumed, so "12x" fails; a value out of range for T fails too, so
  // "70000" is refused for a uint16_t and "-1" for any unsigned type.
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, *out);
  return ec == std::errc() && p == end;
}

// Exactly `n` decimal digits at `at`.
bool digits(std::string_view s, size_t at, size_t n, int* out) {
  // Checks the bounds first, so no character past the end is read.
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

ReplayCommandLine usageError(std::string complaint) {
  return ReplayCommandLine::usageError(std::move(complaint));
}

}  // namespace

std::optional<int64_t> parseTimeMS(std::string_view s) {
  int64_t ms = 0;
  // Epoch ms are tried first and may be negative; RFC 3339 text fails here because parsing stops
  // at the first '-'.
  if (parseInt(s, &ms)) return ms;
  // YYYY-MM-DDTHH:MM:SS[.f+](Z|+hh:mm|-hh:mm)
  int year, month, day, hour, minute, second;
  // digits() checks its own bounds, and the size check of 19 guards the separator reads at 4, 7,
  // 10, 13 and 16 that follow it in the short-circuit order.
  if (!digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, &month) ||
      s[7] != '-' || !digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, &hour) || s[13] != ':' || !digits(s, 14, 2, &minute) || s[16] != ':' ||
      !digits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  // A second of 60 admits a leap second, which timegm carries into the next minute; days that do
  // not exist are caught after timegm.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  size_t at = 19;
  int frac_ms = 0;
  if (at < s.size() && s[at] == '.') {
    size_t n = 0;
    // The first fraction digit is worth 100 ms; scale falls to 0 after three digits, so later
    // digits add nothing and the fraction is truncated. Example: ".25" gives 2·100 + 5·10 = 250.
    int scale = 100;
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++n) {
      frac_ms += (s[at] - '0') * scale;
      scale /= 10;
    }
    if (n == 0 || n > 9) return std::nullopt;
  }
  int offset_min = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    // at + 3 >= size guards the read of s[at + 3]; "+01:00" yields 60 minutes, and at then moves
    // past sign, hours, colon and minutes.
    if (!digits(s, at + 1, 2, &oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_min = (s[at] == '+' ? 1 : -1) * (oh * 60 + om);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Any text after the zone is refused.
  if (at != s.size()) return std::nullopt;
  // timegm reads the fields as UTC, so the local time zone never enters.
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  const time_t secs = timegm(&t);
  // timegm normalises 31 February into March: refuse dates that do not exist.
  if (t.tm_mday != day || t.tm_mon != month - 1) return std::nullopt;
  // Subtracting the offset converts to UTC. Example: "2026-12-08T15:03:12.25+01:00" gives the
  // seconds of 15:03:12 minus 3600, the instant of 14:03:12Z, then ×1000 + 250.
  return (int64_t{secs} - int64_t{offset_min} * 60) * 1000 + frac_ms;
}

ReplayCommandLine parseReplayCommandLine(std::span<const std::string_view> args) {
  ReplayCommandLine cl;
  ReplayOptions& o = cl.Opts;
  FlagReader flags(args);
  while (flags.next()) {
    const std::string_view name = flags.name();
    // Help returns at once, even if later arguments are bad or -config is missing.
    if (name == "h" || name == "help") {
      cl.What = ReplayCommandLine::Outcome::kHelp;
      return cl;
    }
    if (name == "quiet" || name == "q") {
      if (!flags.readSwitch(&o.Quiet)) return usageError(flags.complaint());
      continue;
    }
    const bool known = name == "config" || name == "port" || name == "exporter" ||
                       name == "status" || name == "from" || name == "until" ||
                       name == "start-ms" || name == "tick-origin-ms";
    // Any other name is reported through the FlagReader's not-defined complaint.
    if (!known) return usageError(flags.notDefined());
    if (!flags.takeValue()) return usageError(flags.complaint());
    const std::string_view value = flags.value();
    const std::string flag = "-" + std::string(name);
    // Builds complaints of the form: invalid value "0" for -port: not a port number 1-65535.
    auto bad = [&](const char* why) {
      return usageError("invalid value \"" + std::string(value) + "\" for " + flag + ": " + why);
    };
    if (name == "config") {
      o.ConfigPath = std::string(value);
    } else if (name == "port") {
      uint16_t port = 0;
      // The uint16_t range refuses values above 65535; 0 is refused explicitly.
      if (!parseInt(value, &port) || port == 0) return bad("not a port number 1-65535");
      o.Ports.push_back(port);
    } else if (name == "exporter") {
      // The collector matches sources by their dotted-quad text, so only that form can
      // ever match.
      if (!parseIPv4(value)) return bad("not an IPv4 address in dotted-quad form");
      o.Exporters.emplace_back(value);
    } else if (name == "status") {
      if (value.empty()) return bad("empty directory");
      o.StatusDir = std::string(value);
    } else {
      std::optional<int64_t> ms = parseTimeMS(value);
      if (!ms) return bad("not a time (ms since the epoch or RFC 3339)");
      if (name == "from") o.FromMS = ms;
      if (name == "until") o.UntilMS = ms;
      if (name == "start-ms") o.StartMS = ms;
      if (name == "tick-origin-ms") o.TickOriginMS = ms;
    }
  }
  // next() can stop on a malformed argument, so the loop's end is checked for failure before the
  // positional arguments are trusted.
  if (flags.failed()) return usageError(flags.complaint());
  if (o.ConfigPath.empty()) return usageError("-config is required");
  const std::span<const std::string_view> rest = flags.positional();
  if (rest.empty()) return usageError("no capture file given");
  if (rest.size() > 1) {
    return usageError("one capture file only, got also \"" + std::string(rest[1]) + "\"");
  }
  o.CapturePath = std::string(rest[0]);
  // Equal times are refused, since the window from -from up to -until would be empty.
  if (o.FromMS && o.UntilMS && *o.UntilMS <= *o.FromMS) {
    return usageError("-until must be later than -from");
  }
  // Equal start and origin are allowed: the first tick then falls 250 ms after the start.
  if (o.StartMS && o.TickOriginMS && *o.TickOriginMS < *o.StartMS) {
    return usageError("-tick-origin-ms must not be before -start-ms");
  }
  return cl;
}

std::string replayUsage() {
  return "Usage: halvex-replay -config PATH [options] CAPTURE\n"
         "Replays the flow datagrams of a pcap or pcapng capture through the collector's\n"
         "engine on the capture's clock and prints the alerts it would have raised.\n"
         "  -config string\n"
         "        configuration (required)\n"
         "  -port N\n"
         "        UDP destination port to replay; repeatable (default: the ports of listen)\n"
         "  -exporter ADDR\n"
         "        source address to take as an exporter; repeatable (default: exporters)\n"
         "  -status DIR\n"
         "        write every status document as DIR/<generated_ms>.json\n"
         "  -from TIME\n"
         "        replay datagrams that arrived at or after TIME\n"
         "  -until TIME\n"
         "        replay datagrams that arrived before TIME; no tick at or after it\n"
         "  -start-ms TIME\n"
         "        the replayed collector's start (default: the tick origin if given, else\n"
         "        the first datagram's arrival)\n"
         "  -tick-origin-ms TIME\n"
         "        origin of the 250 ms tick grid, not before the start (default: the start)\n"
         "  -quiet\n"
         "        print the summary only\n"
         "TIME is ms since the Unix epoch or RFC 3339 (2026-12-08T14:03:12.250Z).\n";
}

}  // namespace halvex
