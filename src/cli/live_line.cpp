/*
 * Keeps one progress line current on a terminal, or hands progress to a log sink, and builds the
 * output streams that step around that line. Phase, Rows and Text store what to show and pass
 * through Update, which limits how often Draw runs; Draw picks a text by width and remembers the
 * columns it left on screen. Streams from OpenLineStream call Clear before they write and Redraw
 * once their output ends at a line start. The signal handlers work from file-level copies of the
 * descriptor and drawn state, because they cannot reach the object.
 */
#include "cli/live_line.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "engine/reporter.h"

namespace qel::cli {

namespace {

constexpr auto kUpdateEvery = std::chrono::milliseconds(100);
constexpr int kDefaultWidth = 80;

// A single write may take only part of the data, so the rest is offered again; a signal arriving
// before any byte went out (EINTR) is retried too. Size zero succeeds without a call.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Rounds down, so 199 of 200 is 99% and 100% appears only when every row is done. A total of zero
// counts as complete, which also avoids the division.
std::string Percent(std::int64_t n, std::int64_t total) {
  return std::to_string(total > 0 ? std::min<std::int64_t>(n, total) * 100 / total : 100) + "%";
}

volatile std::sig_atomic_t g_resized = 0;

extern "C" void OnResize(int) { g_resized = 1; }

// A signal that ends the program: the live line is taken off the terminal
// first, so that the shell's prompt starts on a clean line.
int g_line_fd = -1;
volatile std::sig_atomic_t g_line_drawn = 0;
bool g_line_escapes = true;

// Restricted to calls that are allowed inside a signal handler. The signal is blocked while its
// handler runs, so the raised one takes effect on return and the parent sees the program ended by
// that signal.
extern "C" void OnEndingSignalEraseLine(int sig) {
  if (g_line_drawn) {
    const char* erase = g_line_escapes ? "\r\x1b[K" : "\n";
    if (write(g_line_fd, erase, std::strlen(erase)) < 0) {
      // nothing more can be done here
    }
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

LiveLine::LiveLine(int fd, bool enabled, bool escapes)
    : fd_(fd), enabled_(enabled), escapes_(escapes) {
  if (!enabled_) return;
  // A resized terminal is drawn on at the next update, not ten times a second.
  struct sigaction sa {};
  sa.sa_handler = OnResize;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, nullptr);
  g_line_fd = fd_;
  g_line_escapes = escapes_;
  sa.sa_handler = OnEndingSignalEraseLine;
  sa.sa_flags = 0;
  // Only where the signal would end the program: a handler of the program's
  // own (convert's stop) stays, and that stop closes the line itself.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) {
      sigaction(sig, &sa, nullptr);
    }
  }
}

std::string LiveLine::Duration(double seconds) { return engine::DurationText(seconds); }

// One column stays free: width 80 leaves room for 79 bytes, and width 1 or less leaves none,
// giving an empty text.
std::string LiveLine::Fit(const std::vector<std::string>& longest_first, int width) {
  const std::size_t room = width > 1 ? static_cast<std::size_t>(width - 1) : 0;
  for (const std::string& text : longest_first) {
    if (text.size() <= room) return text;
  }
  return longest_first.empty() ? std::string() : longest_first.back().substr(0, room);
}

int LiveLine::Phase(const std::string& label, std::optional<std::int64_t> total) {
  ++phase_;
  label_ = label;
  total_ = total;
  rows_.reset();
  own_.clear();
  phase_start_ = Clock::now();
  // Lets the first row count of the phase replace the bare label without waiting out kUpdateEvery.
  updated_in_phase_ = false;
  Update(true);
  return phase_;
}

void LiveLine::Rows(int phase, std::int64_t n) {
  if (phase != phase_) return;
  rows_ = n;
  Update(false);
}

void LiveLine::Text(std::vector<std::string> longest_first) {
  own_ = std::move(longest_first);
  Update(false);
}

void LiveLine::LogTo(std::function<void(const std::string&)> sink) {
  log_ = std::move(sink);
  // An empty sink switches the line off altogether.
  enabled_ = static_cast<bool>(log_);
}

void LiveLine::Log(const std::string& line) {
  if (!log_ || !enabled_) return;
  last_log_ = Clock::now();
  log_(line);
}

void LiveLine::Update(bool at_once) {
  if (!enabled_) return;
  if (log_) {
    // A log has no width to fit, so the longest text is used. Log resets the interval, so a
    // phase's opening line also delays its next progress line.
    if (at_once || Clock::now() - last_log_ >= kLogEvery) Log(Texts().front());
    return;
  }
  shown_ = true;
  const Clock::time_point now = Clock::now();
  // The first update of a phase shows at once, and the first after a resize;
  // others ten times a second.
  if (!at_once && updated_in_phase_ && now - last_draw_ < kUpdateEvery && !g_resized) return;
  g_resized = 0;
  if (!at_once) updated_in_phase_ = true;
  last_draw_ = now;
  Draw();
}

// The caller's own texts win, then the bare label until a count arrives. With 50 of 200 rows after
// 10 seconds the rate is 5 rows/s, and the remaining 150 rows give 30 seconds left.
std::vector<std::string> LiveLine::Texts() const {
  if (!own_.empty()) return own_;
  if (!rows_) return {label_ + "..."};
  const std::int64_t n = *rows_;
  const double elapsed = std::chrono::duration<double>(Clock::now() - phase_start_).count();
  const double rate = elapsed > 0 ? static_cast<double>(n) / elapsed : 0;
  const std::string per_second = std::to_string(static_cast<std::int64_t>(rate + 0.5)) + " rows/s";
  // A count beyond the expected total drops the percentage and time left, and falls through to the
  // plain row count.
  if (total_ && *total_ >= n) {
    const std::string of = std::to_string(n) + " of " + std::to_string(*total_);
    const std::string left =
        rate > 0 ? Duration(static_cast<double>(*total_ - n) / rate) + " left" : "";
    return {
        label_ + ": " + of + " rows (" + Percent(n, *total_) + "), " + per_second +
            (left.empty() ? "" : ", " + left),
        label_ + ": " + of + " (" + Percent(n, *total_) + ")" + (left.empty() ? "" : ", " + left),
        label_ + ": " + Percent(n, *total_), Percent(n, *total_)};
  }
  const std::string rows = std::to_string(n) + (n == 1 ? " row" : " rows");
  return {label_ + ": " + rows + ", " + per_second, label_ + ": " + rows, rows};
}

int LiveLine::Width() const {
  winsize ws{};
  if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kDefaultWidth;
}

void LiveLine::Put(const std::string& bytes) const { WriteAll(fd_, bytes.data(), bytes.size()); }

void LiveLine::Draw() {
  const int width = Width();
  const std::string text = Fit(Texts(), width);
  std::string bytes = "\r" + text;
  if (escapes_) {
    bytes += "\x1b[K";
  } else {
    // Blanks over what is left of the longer line before, within the width.
    const std::size_t room = width > 1 ? static_cast<std::size_t>(width - 1) : 0;
    const std::size_t old = std::min(drawn_, room);
    // After a 30-column text, one of 22 columns is followed by 8 blanks.
    if (old > text.size()) bytes.append(old - text.size(), ' ');
  }
  Put(bytes);
  drawn_ = text.size();
  g_line_drawn = drawn_ > 0;
}

void LiveLine::Clear() {
  // With nothing on screen no bytes are sent, so repeated calls are harmless.
  if (!enabled_ || drawn_ == 0) return;
  if (escapes_) {
    Put("\r\x1b[K");
  } else {
    const int width = Width();
    const std::size_t room = width > 1 ? static_cast<std::size_t>(width - 1) : 0;
    Put("\r" + std::string(std::min(drawn_, room), ' ') + "\r");
  }
  drawn_ = 0;
  g_line_drawn = 0;
}

// Skips the update interval, since the line was just erased for other output. Until the first
// terminal update there is nothing to put back.
void LiveLine::Redraw() {
  if (enabled_ && shown_) Draw();
}

void LiveLine::Close() {
  Clear();
  enabled_ = false;
}

namespace {

// Owned by the stream and deleted by CloseLines. The live line is only borrowed and must outlive
// the stream's last flush. The line-start flag persists between writes because one line may arrive
// in several pieces.
struct LineCookie {
  int fd;
  bool timestamps;
  LiveLine* live;
  LiveLineAtWrite at_write;
  bool at_line_start = true;
};

std::string Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ ", static_cast<int>(ts.tv_nsec / 1000000));
  return buf;
}

// Splits the data after each newline so that every line gets its own stamp. "a\nb" becomes stamp,
// "a\n", stamp, "b"; the next write then continues that line unstamped.
ssize_t WriteLines(void* cookie, const char* data, std::size_t size) {
  auto* c = static_cast<LineCookie*>(cookie);
  if (c->live && c->at_write == LiveLineAtWrite::kEnd) {
    c->live->Close();
    c->live = nullptr;
  }
  if (c->live) c->live->Clear();
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < size) {
    if (c->at_line_start && c->timestamps) {
      const std::string stamp = Now();
      ok = WriteAll(c->fd, stamp.data(), stamp.size());
    }
    const void* end = std::memchr(data + done, '\n', size - done);
    const std::size_t piece =
        end ? static_cast<std::size_t>(static_cast<const char*>(end) - (data + done)) + 1
            : size - done;
    ok = ok && WriteAll(c->fd, data + done, piece);
    done += piece;
    c->at_line_start = data[done - 1] == '\n';
  }
  // In the middle of a line the redraw waits, because its carriage return would overwrite the
  // unfinished text.
  if (c->live && c->at_line_start) c->live->Redraw();
  return ok ? static_cast<ssize_t>(size) : -1;
}

int CloseLines(void* cookie) {
  delete static_cast<LineCookie*>(cookie);
  return 0;
}

}  // namespace

// Closing the stream frees the cookie but leaves `fd` open. If the stream cannot be made, nothing
// else owns the cookie, so it is deleted here.
std::FILE* OpenLineStream(int fd, bool timestamps, LiveLine* live, LiveLineAtWrite at_write) {
  auto* cookie = new LineCookie{fd, timestamps, live, at_write};
  cookie_io_functions_t io{};
  io.write = WriteLines;
  io.close = CloseLines;
  std::FILE* f = fopencookie(cookie, "w", io);
  if (f == nullptr) {
    delete cookie;
    return nullptr;
  }
  setvbuf(f, nullptr, _IOLBF, 0);
  return f;
}

bool SameTerminal(int a, int b) {
  struct stat sa {
  }, sb{};
  // Compares the terminal's device number, so descriptors opened separately on one device still
  // match.
  return isatty(a) == 1 && isatty(b) == 1 && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 &&
         sa.st_rdev == sb.st_rdev;
}

bool TerminalTakesEscapes() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

}  // namespace qel::cli
