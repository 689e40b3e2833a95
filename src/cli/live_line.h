// The program's output on a terminal and into logs: one live progress line
// on standard error while a command runs, fitted to the terminal's width at
// each update, and the streams the commands write their lines to, which
// keep that line out of their way and, into a file or a pipe, may begin each
// line with the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/reporter.h"

namespace qel::cli {

class LiveLine : public engine::LiveDisplay {
 public:
  // Draws on `fd` (a terminal) when `enabled`. With `escapes` the line is
  // redrawn with a carriage return and erase-to-end-of-line; without (a
  // dumb terminal) with carriage returns and blanks only.
  LiveLine(int fd, bool enabled, bool escapes);
  LiveLine(const LiveLine&) = delete;
  LiveLine& operator=(const LiveLine&) = delete;

  bool enabled() const override { return enabled_; }

  // A new phase, shown at once: `label`, and later the rows done of `total`
  // when it is known. Returns the phase's number for Rows.
  int Phase(const std::string& label, std::optional<std::int64_t> total = std::nullopt) override;
  int phase() const { return phase_; }
  // `n` rows done in phase `phase`; ignored when another phase has begun.
  void Rows(int phase, std::int64_t n);
  // The caller's own texts for the current phase, longest first: the first
  // that fits the width is drawn (the last one cut when none fits).
  void Text(std::vector<std::string> longest_first) override;

  // Erases the line for other output on the same terminal; Redraw puts it
  // back after that output.
  void Clear();
  void Redraw();
  // Erases the line for good: nothing is drawn after.
  void Close() override;

  // A log instead of a terminal (standard error into a file, with
  // --timestamps): the line is enabled, and instead of drawing it hands
  // `sink` a line at the start of each phase and at most one every
  // kLogEvery of its progress; Log hands one at once.
  static constexpr std::chrono::seconds kLogEvery{10};
  void LogTo(std::function<void(const std::string&)> sink);
  bool logging() const { return static_cast<bool>(log_); }
  void Log(const std::string& line);

  // The longest of `longest_first` that fits in `width` columns without
  // touching the last one (so that the terminal never wraps), else the
  // last cut to fit. ASCII text: one byte a column.
  static std::string Fit(const std::vector<std::string>& longest_first, int width);
  // Seconds as "1.23 s" under ten, "12.3 s" under a minute, else "M:SS" or
  // "H:MM:SS".
  static std::string Duration(double seconds);

 private:
  using Clock = std::chrono::steady_clock;
  void Update(bool at_once);
  void Draw();
  int Width() const;
  std::vector<std::string> Texts() const;
  void Put(const std::string& bytes) const;

  int fd_;
  bool enabled_;
  bool escapes_;
  int phase_ = 0;
  std::string label_;
  std::optional<std::int64_t> total_;
  std::optional<std::int64_t> rows_;
  std::vector<std::string> own_;
  Clock::time_point phase_start_ = Clock::now();
  Clock::time_point last_draw_{};
  std::function<void(const std::string&)> log_;
  Clock::time_point last_log_{};
  bool updated_in_phase_ = false;
  std::size_t drawn_ = 0;  // columns on the screen now
  bool shown_ = false;     // something to redraw
};

// What a write to a stream on the live line's terminal does to that line:
// erases it and draws it again after (output during the run), or ends it
// (a report that comes when the reading is over).
enum class LiveLineAtWrite { kKeep, kEnd };

// A stream for the lines of a command on `fd`. With `timestamps` each line
// begins with the time (UTC, ISO 8601, milliseconds) and a blank. With
// `live` (the live line shares the terminal of `fd`) that line is kept out
// of the way as `at_write` says. Line-buffered. Null when the stream cannot
// be made; the caller then writes to the plain stream.
std::FILE* OpenLineStream(int fd, bool timestamps, LiveLine* live,
                          LiveLineAtWrite at_write = LiveLineAtWrite::kKeep);

// True when both descriptors are one terminal.
bool SameTerminal(int a, int b);

// True when the terminal can take escape sequences: TERM is set and is not
// "dumb".
bool TerminalTakesEscapes();

}  // namespace qel::cli
