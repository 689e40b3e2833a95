/*
 * Progress texts carry their row count inside the text itself. On a terminal Status parses it out
 * and redraws one open line, adding the rate, percentage and time left; elsewhere every text is
 * printed as a plain line. progress_open_ ties the methods together: Status raises it, and
 * EndProgressLine writes the pending newline and clears it before other output starts.
 */
#include "cli/console.h"

#include <cinttypes>
#include <cstdlib>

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

std::string Duration(double seconds) {
  // Rounds to the nearest second before splitting, so 59.6 gives "1:00" and 3725 gives "1:02:05".
  const auto s = static_cast<std::int64_t>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%" PRId64 ":%02d:%02d", s / 3600, static_cast<int>(s / 60 % 60),
                  static_cast<int>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%d:%02d", static_cast<int>(s / 60), static_cast<int>(s % 60));
  }
  return buf;
}

}  // namespace

Console::Console(std::FILE* out, std::FILE* err, bool terminal)
    : out_(out), err_(err), terminal_(terminal) {}

std::string Console::ProgressLine(const std::string& text, std::int64_t n) const {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // A rate of 0 also suppresses the time left below, which would otherwise divide by it.
  const double rate = elapsed > 0 ? static_cast<double>(n) / elapsed : 0;
  std::string line = text + " (";
  if (total_ && *total_ > 0) {
    line += std::to_string(n) + " of " + std::to_string(*total_) + ", " +
            std::to_string(n * 100 / *total_) + "%, ";
  }
  line += std::to_string(static_cast<std::int64_t>(rate + 0.5)) + " notes/s";
  // Rows added after the total was counted can push n past it; the time left is then dropped
  // instead of turning negative. With 1000 of 3000 done at 500 notes/s, 2000 / 500 shows "0:04
  // left".
  if (total_ && rate > 0 && *total_ >= n) {
    line += ", " + Duration(static_cast<double>(*total_ - n) / rate) + " left";
  }
  return line + ")";
}

void Console::Status(const std::string& text) {
  if (terminal_) {
    if (const std::optional<std::int64_t> n = ProcessedCount(text)) {
      // Back to the start of the line, the new text, the rest of the line cleared.
      std::fprintf(out_, "\r%s\x1b[K", ProgressLine(text, *n).c_str());
      std::fflush(out_);
      progress_open_ = true;
      return;
    }
    EndProgressLine();
    if (text == "Starting Conversion") start_ = std::chrono::steady_clock::now();
  }
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void Console::Box(const std::string& text, int style) {
  EndProgressLine();
  // Flushing standard output first keeps the two streams in order when both end up in the same
  // place.
  std::fflush(out_);
  const char* kind = style == kMsgBoxExclamation   ? "warning: "
                     : style == kMsgBoxInformation ? "info: "
                                                   : "message: ";
  std::fprintf(err_, "%s%s\n", kind, text.c_str());
  std::fflush(err_);
}

void Console::Result(const std::string& text) {
  EndProgressLine();
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void Console::Note(const std::string& text) {
  EndProgressLine();
  std::fflush(out_);
  std::fprintf(err_, "%s\n", text.c_str());
  std::fflush(err_);
}

void Console::EndProgressLine() {
  if (!progress_open_) return;
  std::fputs("\n", out_);
  progress_open_ = false;
}

void ConsoleWindowSystem::EndProgram() {
  // std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
  std::fflush(nullptr);
  std::exit(0);
}

}  // namespace qel::cli
