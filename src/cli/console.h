// What convert shows in place of the dialog: status texts on standard
// output, message boxes on standard error, and on a terminal a live
// progress line on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/live_line.h"
#include "conversion/window_system.h"
#include "engine/reporter.h"

namespace qel::cli {

// Writes status lines to `out` and message boxes and notes to `err`. The
// "Processed N notes..." texts also go to the live line, with N of the
// total (when known), the rate and the time left; when `out` is the live
// line's own terminal they go there only, so that they do not scroll.
class ConsoleWindowSystem;

// How the console labels a message box: a box of style 48 whose text tells
// that something failed (the service's "Conversion Failed: ", "Create Table
// Failed: ", ..., "Could Not Open Connection: ") is an error, any other one a
// warning; style 64 is information.
std::string BoxLabel(const std::string& text, int style);

class Console : public engine::Reporter {
 public:
  Console(std::FILE* out, std::FILE* err, LiveLine& live, bool progress_on_live_line_only);
  ~Console() override;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void SetTotal(std::optional<std::int64_t> total) override { total_ = total; }
  // convert --resume: the rows new_notes held before the run, which the rate
  // and the time left leave out (N counts them).
  void SetCopiedBefore(std::int64_t rows) override { before_ = rows; }
  // --max-rate: the live line says the rows a second the copy keeps under
  // (0: no cap, as after the control socket's max-rate 0).
  void SetRateCap(std::int64_t rows_per_second) override {
    rate_cap_ = rows_per_second > 0 ? std::optional<std::int64_t>(rows_per_second) : std::nullopt;
  }
  void Status(const std::string& text) override;
  // A message box: "error: " for a box of style 48 that tells a failure
  // (BoxLabel), "warning: " for the other boxes of style 48, "info: " for
  // style 64.
  void Box(const std::string& text, int style) override;
  WindowSystem& window_system() override;
  // The last line on standard output.
  void Result(const std::string& text) override;
  // A note of the program's own on standard error.
  void Note(const std::string& text) override;
  // The last note of a run that was stopped: on standard error, and on
  // standard output as well when standard error takes it no more (a
  // terminal that was hung up, while the output goes to a file).
  void LastNote(const std::string& text) override;
  LiveLine& live() override { return live_; }
  // --quiet with standard output on a terminal: the "Processed N notes..."
  // texts are not written (in a file or a pipe they are, as the dialog
  // shows them).
  void SetQuietOnTerminal(bool quiet) { quiet_terminal_ = quiet; }
  // The live line follows the phases of `conn` (phase_watch.h).
  void WatchPhases(db::Connection& conn, bool reads_in_copy) override;

  // The texts of the live line for "Processed N notes...", longest first:
  // N of the total, the rate of the rows past `before` over `seconds`, and
  // the time left at that rate.
  static std::vector<std::string> ProgressTexts(const std::string& text, std::int64_t n,
                                                std::optional<std::int64_t> total, double seconds,
                                                std::int64_t before = 0);

 private:
  std::FILE* out_;
  std::FILE* err_;
  LiveLine& live_;
  bool progress_on_live_line_only_;
  bool quiet_terminal_ = false;
  int logged_tenth_ = 0;  // of the total, in a log (LiveLine::LogTo)
  std::optional<std::int64_t> total_;
  std::optional<std::int64_t> rate_cap_;
  std::int64_t before_ = 0;
  std::chrono::steady_clock::time_point copy_start_ = std::chrono::steady_clock::now();
  // (time, N) of the recent "Processed N notes..." texts, over the last
  // minute or so: the rate and the time left are those of the recent rows,
  // so that a pause or a change of rate does not skew them for long.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> recent_;
  std::unique_ptr<ConsoleWindowSystem> window_system_;
};

// The window system of the program without a desktop: message boxes go to
// the console, there are no window events, and the end of the program is
// an exit.
class ConsoleWindowSystem : public WindowSystem {
 public:
  explicit ConsoleWindowSystem(Console& console) : console_(console) {}
  void MsgBox(const std::string& text, int style) override { console_.Box(text, style); }
  void DoEvents() override {}
  [[noreturn]] void EndProgram() override;

 private:
  Console& console_;
};

}  // namespace qel::cli
