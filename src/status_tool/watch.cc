// -watch: a screen like top's, redrawn every second on the alternate screen, the keyboard
// read without echo, ended by q, Ctrl-C, SIGTERM or SIGHUP with the terminal as it was.
// Off a terminal (a service feeding the Prometheus file), nothing is drawn and a change in
// the document's usability is written to standard error once.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>

#include "platform.h"
#include "status_tool/prometheus.h"
#include "status_tool/rates.h"
#include "status_tool/run.h"
#include "status_tool/sparkline.h"
#include "status_tool/view.h"

namespace halvex {
namespace {

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_resized = 0;

extern "C" void onStop(int) { g_stop = 1; }
extern "C" void onResize(int) { g_resized = 1; }

// The terminal as the watch found it, put back by the destructor.
class Screen {
 public:
  Screen() : draw_(isatty(STDOUT_FILENO) != 0) {
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios raw = saved_;
      // Keys arrive one by one and are not echoed; Ctrl-C still raises SIGINT.
      raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
      raw.c_cc[VMIN] = 0;
      raw.c_cc[VTIME] = 0;
      keyboard_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    if (draw_) writeAll(STDOUT_FILENO, "\x1b[?1049h\x1b[?25l");  // alternate screen, no cursor
  }
  ~Screen() {
    if (draw_) writeAll(STDOUT_FILENO, "\x1b[?25h\x1b[?1049l");
    if (keyboard_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  bool draws() const { return draw_; }
  bool keyboard() const { return keyboard_; }

  // Clears and draws `text`, each line cut to the terminal's width and the whole to its
  // height, so that nothing wraps or scrolls.
  void show(const std::string& text) const {
    winsize ws{};
    int cols = 80, rows = 24;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      cols = ws.ws_col;
      rows = ws.ws_row;
    }
    std::string out = "\x1b[H\x1b[2J";
    int row = 0;
    size_t start = 0;
    while (start < text.size() && row < rows) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      int col = 0;
      for (size_t i = start; i < end; ++i) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        bool lead = (ch & 0xC0) != 0x80;  // a UTF-8 continuation byte takes no column
        if (lead && col == cols) break;
        if (lead) ++col;
        out += text[i];
      }
      ++row;
      if (row < rows) out += "\r\n";
      start = end + 1;
    }
    writeAll(STDOUT_FILENO, out);
  }

 private:
  bool draw_;
  bool keyboard_ = false;
  termios saved_{};
};

}  // namespace

int runWatch(const StatusOptions& opt, const std::string& path) {
  // The signals stay blocked except while waiting in ppoll, so none is missed between a
  // check of the flags and the wait.
  sigset_t block, waiting;
  sigemptyset(&block);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&block, s);
  sigprocmask(SIG_BLOCK, &block, &waiting);
  struct sigaction stop {};
  stop.sa_handler = onStop;
  sigemptyset(&stop.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &stop, nullptr);
  struct sigaction resize {};
  resize.sa_handler = onResize;
  sigemptyset(&resize.sa_mask);
  sigaction(SIGWINCH, &resize, nullptr);

  Screen screen;
  RateHistory history;
  std::optional<StatusDoc> previous;
  std::string last_trouble;
  std::string frame;
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now();
  bool quit = false;
  bool keys = screen.keyboard();
  while (!quit && !g_stop) {
    const int64_t now = wallMS();
    DocumentRead got = readDocument(path, now);
    std::string note;
    if (!opt.PrometheusPath.empty()) {
      if (MaybeError e = writeFileAtomically(opt.PrometheusPath, prometheusText(got, now))) {
        note = "cannot write the Prometheus file: " + e->message;
      }
    }
    std::string trouble = got.What == Trouble::kNone ? note : got.Message;
    if (!note.empty() && got.What != Trouble::kNone) trouble += "; " + note;
    if (!screen.draws() && trouble != last_trouble) {
      complain(trouble.empty() ? "status document " + path + ": fresh again" : trouble);
    }
    last_trouble = trouble;

    frame = "halvex-status -watch: every 1 s, q or Ctrl-C quits\n";
    if (got.What == Trouble::kNone) {
      std::vector<BusyRow> rows = busiest(got.Doc, opt.Top);
      std::map<std::string, double> rates;
      for (const BusyRow& r : rows) rates[r.Prefix] = r.sparkRate();
      history.add(rates);
      ViewOptions view;
      view.Width = terminalColumns(STDOUT_FILENO);
      view.Top = opt.Top;
      view.MaxAlerts = opt.Top;
      view.History = &history;
      if (!note.empty()) frame += "! " + note + "\n";
      frame += renderView(path, got.Doc, counterRates(previous ? &*previous : nullptr, got.Doc),
                          now, view);
      previous = std::move(got.Doc);
    } else {
      history.add({});
      frame += "\n! " + trouble + "\n  (read again every second)\n";
      // Rates start afresh once the document is usable again.
      previous.reset();
    }
    if (screen.draws()) screen.show(frame);

    next += std::chrono::seconds(1);
    if (next < Clock::now()) next = Clock::now() + std::chrono::seconds(1);
    // Wait for the next refresh, a key or a signal; redraw at once on a resize.
    while (!quit && !g_stop) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now());
      if (left.count() <= 0) break;
      timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                  static_cast<long>(left.count() % 1'000'000'000)};
      pollfd key{STDIN_FILENO, POLLIN, 0};
      int n = ppoll(&key, keys ? 1 : 0, &ts, &waiting);
      if (n > 0 && key.revents != 0) {
        char buf[64];
        ssize_t len = read(STDIN_FILENO, buf, sizeof buf);
        for (ssize_t i = 0; i < len; ++i) quit = quit || buf[i] == 'q' || buf[i] == 'Q';
        // The terminal went away: keep refreshing on the clock alone.
        if (len <= 0 && errno != EINTR && errno != EAGAIN) keys = false;
      }
      if (g_resized) {
        g_resized = 0;
        if (screen.draws()) screen.show(frame);
      }
    }
  }
  return kExitFresh;
}

}  // namespace halvex
