// What a run tells while it runs, for a front end to show: the service's
// status texts and message boxes, the result line, notes of the program's
// own, the last note of a run that was stopped, and a live display of the
// phase and the progress. The command line shows them on its streams and
// its live line (cli/console.h); tests record them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conversion/window_system.h"
#include "db/adodb.h"

namespace qel::engine {

// A display of what is being done now, redrawn in place; one that is not
// enabled shows nothing.
class LiveDisplay {
 public:
  virtual ~LiveDisplay() = default;
  virtual bool enabled() const = 0;
  // A new phase, shown at once: `label`, and the rows done of `total`
  // when it is known. Returns the phase's number.
  virtual int Phase(const std::string& label, std::optional<std::int64_t> total) = 0;
  int Phase(const std::string& label) { return Phase(label, std::nullopt); }
  // Texts of the run's own for the current phase, longest first: the first
  // that fits is shown.
  virtual void Text(std::vector<std::string> longest_first) = 0;
  // Ends the display for good.
  virtual void Close() = 0;
};

class Reporter {
 public:
  virtual ~Reporter() = default;

  // The service's status texts ("Starting Conversion", "Processed N
  // notes...") and message boxes (style 48 or 64), the window system the
  // service is given, and the result line.
  virtual void Status(const std::string& text) = 0;
  virtual void Box(const std::string& text, int style) = 0;
  virtual WindowSystem& window_system() = 0;
  virtual void Result(const std::string& text) = 0;
  // A note of the run's own; the last note of a run that was stopped.
  virtual void Note(const std::string& text) = 0;
  virtual void LastNote(const std::string& text) = 0;

  virtual LiveDisplay& live() = 0;
  // The rows the copy will hold in all; those held before the run began
  // (a resume), which the rate leaves out; the rate it keeps under.
  virtual void SetTotal(std::optional<std::int64_t> total) = 0;
  virtual void SetCopiedBefore(std::int64_t rows) = 0;
  virtual void SetRateCap(std::int64_t rows_per_second) = 0;
  // Lets the live display follow what `conn` is asked (each statement of
  // the conversion, the copy, the reads); `reads_in_copy`: reads while rows
  // are stored are part of the copy. Nothing where the display is off.
  virtual void WatchPhases(db::Connection& conn, bool reads_in_copy) = 0;
};

// Seconds as "1.23 s" under ten, "12.3 s" under a minute, else "M:SS" or
// "H:MM:SS".
std::string DurationText(double seconds);
// A time to the millisecond: "0.153 s".
std::string SecondsText(std::chrono::steady_clock::duration d);

}  // namespace qel::engine
