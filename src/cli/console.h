// What convert shows in place of the dialog: status texts on standard
// output, message boxes on standard error, and on a terminal one progress
// line rewritten in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "conversion/window_system.h"

namespace qel::cli {

// Writes status lines to `out` and message boxes to `err`. When `out` is a
// terminal, the "Processed N notes..." texts share one line that is
// rewritten in place, with N of `total` (when known), the rate and the time
// left; every other text ends that line first.
class Console {
 public:
  Console(std::FILE* out, std::FILE* err, bool terminal);

  void SetTotal(std::optional<std::int64_t> total) { total_ = total; }
  void Status(const std::string& text);
  // A message box: "warning: " for style 48, "info: " for style 64.
  void Box(const std::string& text, int style);
  // The last line on standard output.
  void Result(const std::string& text);
  // A note of the program's own on standard error.
  void Note(const std::string& text);

 private:
  void EndProgressLine();
  std::string ProgressLine(const std::string& text, std::int64_t n) const;

  std::FILE* out_;
  std::FILE* err_;
  bool terminal_;
  bool progress_open_ = false;
  std::optional<std::int64_t> total_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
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
