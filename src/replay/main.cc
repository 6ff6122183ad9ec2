// halvex-replay: parses the command line, loads the configuration, runs the replay and
// prints its report. Every message and every exit is here.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "replay/frame.h"
#include "replay/replay_options.h"
#include "replay/replay_run.h"
#include "replay/summary.h"

namespace halvex {
namespace {

void write(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  // Flushing after each message keeps stderr and stdout in the order they were written.
  std::fflush(f);
}

// Failures at run time exit with 1, unlike usage errors, which exit with 2.
int fail(const std::string& message) {
  write(stderr, "halvex-replay: " + message + "\n");
  return 1;
}

int run(int argc, char** argv) {
  // Skips the program name; with argc == 0 the list is empty rather than starting past the end.
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ReplayCommandLine cl = parseReplayCommandLine(args);
  switch (cl.What) {
    case ReplayCommandLine::Outcome::kHelp:
      write(stdout, replayUsage());
      return 0;
    case ReplayCommandLine::Outcome::kUsageError:
      write(stderr, "halvex-replay: " + cl.Complaint + "\n" + replayUsage());
      return 2;
    case ReplayCommandLine::Outcome::kRun:
      break;
  }
  Result<Config> loaded = load(cl.Opts.ConfigPath);
  if (!loaded.ok()) return fail(loaded.error().message);
  Result<ReplayStats> stats = runReplay(loaded.value(), cl.Opts);
  if (!stats.ok()) return fail(stats.error().message);
  const ReplayStats& st = stats.value();
  const std::string where = "halvex-replay: " + cl.Opts.CapturePath + ": ";
  // A capture error still lets the report print and the exit be 0, since the datagrams read before
  // it were replayed.
  if (!st.CaptureError.empty()) {
    write(stderr, where + st.CaptureError + "; replayed what came before\n");
  }
  // Skipped is indexed by the Skip value; any frame skipped for its link type gets this message
  // instead of the no-datagram hint.
  if (st.Skipped[static_cast<size_t>(Skip::kLink)] > 0) {
    write(stderr, where + "link type " + st.LinkName + " is not read\n");
  } else if (st.Frames > 0 && st.Used == 0) {
    write(stderr, where + "no datagram replayed: see the skipped_ counts for the ports, " +
                      "exporters and time window\n");
  }
  // The report is printed and 0 returned even after either warning above.
  write(stdout, formatReport(st, cl.Opts.Quiet));
  return 0;
}

}  // namespace
}  // namespace halvex

int main(int argc, char** argv) { return halvex::run(argc, argv); }
