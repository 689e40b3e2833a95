#include "cli/console.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include "cli/phase_watch.h"

namespace qel::cli {

namespace {

constexpr char kProcessedPrefix[] = "Processed ";
constexpr char kProcessedSuffix[] = " notes...";

// N of "Processed N notes...", when `text` is one of those.
std::optional<std::int64_t> ProcessedCount(const std::string& text) {
  const std::string prefix = kProcessedPrefix, suffix = kProcessedSuffix;
  // At least one character must stand between prefix and suffix. "Processed notes..." has 18
  // characters and matches both ends by sharing a blank, but is shorter than 10 + 9, so it is
  // refused here before the length subtraction below could wrap around.
  if (text.size() <= prefix.size() + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  const std::string digits =
      text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::strtoll(digits.c_str(), nullptr, 10);
}

}  // namespace

Console::Console(std::FILE* out, std::FILE* err, LiveLine& live, bool progress_on_live_line_only)
    : out_(out),
      err_(err),
      live_(live),
      progress_on_live_line_only_(progress_on_live_line_only && live.enabled()),
      window_system_(std::make_unique<ConsoleWindowSystem>(*this)) {}

Console::~Console() = default;

WindowSystem& Console::window_system() { return *window_system_; }

void Console::WatchPhases(db::Connection& conn, bool reads_in_copy) {
  if (!live_.enabled()) return;
  auto watch = std::make_shared<PhaseWatch>(live_);
  watch->reads_in_copy = reads_in_copy;
  conn.Wrap([&](std::unique_ptr<db::ConnectionImpl> inner) {
    return qel::cli::WatchPhases(std::move(inner), watch);
  });
}

namespace {

constexpr auto kRecentWindow = std::chrono::seconds(60);
constexpr auto kRecentGap = std::chrono::seconds(5);

}  // namespace

std::vector<std::string> Console::ProgressTexts(const std::string& text, std::int64_t n,
                                                std::optional<std::int64_t> total, double seconds,
                                                std::int64_t before) {
  const std::int64_t copied = std::max<std::int64_t>(n - before, 0);
  const double rate = seconds > 0 ? static_cast<double>(copied) / seconds : 0;
  const std::string per_second = std::to_string(static_cast<std::int64_t>(rate + 0.5));
  std::string of, left;
  if (total && *total > 0) {
    of = std::to_string(n) + " of " + std::to_string(*total) + ", " +
         std::to_string(std::min(n, *total) * 100 / *total) + "%";
    if (rate > 0 && *total >= n) {
      left = LiveLine::Duration(static_cast<double>(*total - n) / rate) + " left";
    }
  }
  const auto join = [](std::initializer_list<std::string> parts) {
    std::string s;
    for (const std::string& p : parts) {
      if (!p.empty()) s += (s.empty() ? "" : ", ") + p;
    }
    return s;
  };
  // Narrower, the label and the rate stay longest: the service's text gives
  // way to a short label first, then the time left, then the rate.
  const std::string count = std::to_string(n) + " notes";
  const std::string done = of.empty() ? count : of;
  const std::string rate_text = per_second + " rows/s";
  return {text + " (" + join({of, rate_text, left}) + ")",
          "copying: " + join({done, rate_text, left}), "copying: " + join({done, rate_text}),
          "copying: " + done, done};
}

void Console::Status(const std::string& text) {
  if (const std::optional<std::int64_t> n = ProcessedCount(text); n && live_.enabled()) {
    // The rate over the last minute or so; a gap of more than 5 s between
    // two texts (a pause, a stall) begins the window afresh.
    const auto now = std::chrono::steady_clock::now();
    if (recent_.empty()) recent_.emplace_back(copy_start_, before_);
    if (now - recent_.back().first > kRecentGap) recent_.assign(1, {now, *n});
    recent_.emplace_back(now, *n);
    while (recent_.size() > 2 && now - recent_[1].first >= kRecentWindow) recent_.pop_front();
    const double seconds = std::chrono::duration<double>(now - recent_.front().first).count();
    std::vector<std::string> texts =
        ProgressTexts(text, *n, total_, seconds, recent_.front().second);
    if (rate_cap_) {
      texts.insert(texts.begin(),
                   texts.front() + ", at most " + std::to_string(*rate_cap_) + " rows/s");
    }
    if (live_.logging()) {
      // A log: a line each tenth of the total (or each 10 s when the total
      // is unknown), with the counts, the rate and the time left.
      const int tenth = total_ && *total_ > 0 ? static_cast<int>(*n * 10 / *total_) : -1;
      if (tenth >= 0 && tenth != logged_tenth_) {
        logged_tenth_ = tenth;
        live_.Log(texts.front());
      }
    }
    live_.Text(std::move(texts));
    if (progress_on_live_line_only_) return;
  }
  // Quiet on a terminal: no line for each 250 rows either.
  if (quiet_terminal_ && ProcessedCount(text)) return;
  if (text == "Starting Conversion") {
    copy_start_ = std::chrono::steady_clock::now();
    recent_.clear();
  }
  // The finish: every phase is over.
  if (text.compare(0, 22, "Completed Conversion (") == 0) live_.Close();
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

std::string BoxLabel(const std::string& text, int style) {
  if (style == kMsgBoxInformation) return "info: ";
  if (style != kMsgBoxExclamation) return "message: ";
  // The text up to its first ": " names what happened.
  const std::string head = text.substr(0, text.find(": "));
  const bool failed = head.size() >= 6 && head.compare(head.size() - 6, 6, "Failed") == 0;
  return failed || head == "Could Not Open Connection" ? "error: " : "warning: ";
}

void Console::Box(const std::string& text, int style) {
  std::fflush(out_);
  std::fprintf(err_, "%s%s\n", BoxLabel(text, style).c_str(), text.c_str());
  std::fflush(err_);
}

void Console::Result(const std::string& text) {
  std::fflush(err_);
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void Console::Note(const std::string& text) {
  std::fflush(out_);
  std::fprintf(err_, "%s\n", text.c_str());
  std::fflush(err_);
}

void Console::LastNote(const std::string& text) {
  std::fflush(out_);
  std::clearerr(err_);
  std::fprintf(err_, "%s\n", text.c_str());
  if (std::fflush(err_) == 0 && !std::ferror(err_)) return;
  std::clearerr(out_);
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void ConsoleWindowSystem::EndProgram() {
  // std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
  std::fflush(nullptr);
  std::exit(0);
}

}  // namespace qel::cli
