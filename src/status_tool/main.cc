// halvex-status: shows the collector's status document to a person, to a script (-json)
// or to Prometheus (-prometheus). Parses the command line, finds the document's path and
// hands over to run.h; every exit is here.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "status_tool/options.h"
#include "status_tool/run.h"

namespace halvex {
namespace {

void writeStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int run(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  StatusCommandLine cl = parseStatusCommandLine(args);
  switch (cl.What) {
    case StatusCommandLine::Outcome::kHelp:
      writeStderr(statusUsage());
      return kExitFresh;
    case StatusCommandLine::Outcome::kUsageError:
      writeStderr(cl.Complaint + "\n" + statusUsage());
      return kExitUsage;
    case StatusCommandLine::Outcome::kRun:
      break;
  }
  std::string path = cl.Opts.StatusFile;
  if (path.empty()) {
    // The collector's own loader: a configuration it would refuse gives its message here.
    Result<Config> config = load(cl.Opts.ConfigPath);
    if (!config.ok()) {
      complain(config.error().message);
      return kExitTrouble;
    }
    path = config.value().Status;
    if (path.empty()) {
      complain(cl.Opts.ConfigPath + ": no status_path");
      return kExitTrouble;
    }
  }
  return cl.Opts.Watch ? runWatch(cl.Opts, path) : runOnce(cl.Opts, path);
}

}  // namespace
}  // namespace halvex

int main(int argc, char** argv) { return halvex::run(argc, argv); }
