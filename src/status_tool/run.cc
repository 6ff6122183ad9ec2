/*
 * Carries out one look at the status document. It reads the document, then either prints the raw
 * JSON or sleeps a second, reads again and renders the human view with rates from the two reads.
 * Every path ends in finish, which writes the Prometheus file from the last read. A failed write
 * turns any status, even kExitUnusable, into kExitTrouble.
 */
#include "status_tool/run.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform.h"
#include "status_tool/prometheus.h"
#include "status_tool/rates.h"
#include "status_tool/view.h"

namespace halvex {
namespace {

// Flushes at once, so the output is out before the process exits.
void writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The Prometheus file from what was read last; its failure decides the exit status.
int finish(const StatusOptions& opt, const DocumentRead& read, int64_t now, int status) {
  // With no Prometheus path set, nothing is written and the status passes through unchanged.
  if (!opt.PrometheusPath.empty()) {
    if (MaybeError e = writeFileAtomically(opt.PrometheusPath, prometheusText(read, now))) {
      complain(e->message);
      return kExitTrouble;
    }
  }
  return status;
}

}  // namespace

int terminalColumns(int fd) {
  if (!isatty(fd)) return 0;
  winsize ws{};
  // On a terminal whose size cannot be read, or that reports 0 columns, the width falls back to
  // 80.
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
  return ws.ws_col;
}

void complain(const std::string& message) {
  std::string line = "halvex-status: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int runOnce(const StatusOptions& opt, const std::string& path) {
  // The same `now` is given to the read and to finish, so the age in the file matches the read.
  int64_t now = wallMS();
  DocumentRead first = readDocument(path, now);
  if (first.What != Trouble::kNone) {
    complain(first.Message);
    // An unusable document still produces a Prometheus file, with halvex_status_up 0.
    return finish(opt, first, now, kExitUnusable);
  }
  if (opt.Json) {
    // With -json the bytes are printed as read. There is no second read, so there are no rates.
    writeOut(first.Text);
    return finish(opt, first, now, kExitFresh);
  }
  // The collector replaces the document every 250 ms: a second read a second later gives
  // the counters' rates over about four ticks.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The time is taken again, so the view's ages and the file's age refer to the second read.
  now = wallMS();
  DocumentRead second = readDocument(path, now);
  if (second.What != Trouble::kNone) {
    complain(second.Message);
    return finish(opt, second, now, kExitUnusable);
  }
  ViewOptions view;
  view.Width = terminalColumns(STDOUT_FILENO);
  // Output that is not a terminal gets 80 columns.
  if (view.Width == 0) view.Width = 80;
  view.Top = opt.Top;
  // The first read is the older document and the second the newer one, for the rates.
  writeOut(renderView(path, second.Doc, counterRates(&first.Doc, second.Doc), now, view));
  return finish(opt, second, now, kExitFresh);
}

}  // namespace halvex
