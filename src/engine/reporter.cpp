/*
 * Turns durations into short texts for messages, in fixed local buffers and with no shared state.
 */
#include "engine/reporter.h"

#include <cinttypes>
#include <cstdio>

namespace qel::engine {

std::string DurationText(double seconds) {
  char buf[48];
  // The limits sit half a last digit under 10 and 60, so rounding cannot print "10.00 s" or "60.0
  // s": 9.996 goes on to give "10.0 s", and 59.96 gives "1:00".
  if (seconds < 9.995) {
    std::snprintf(buf, sizeof buf, "%.2f s", seconds < 0 ? 0.0 : seconds);
    return buf;
  }
  if (seconds < 59.95) {
    std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    return buf;
  }
  const auto s = static_cast<std::int64_t>(seconds + 0.5);
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%" PRId64 ":%02d:%02d", s / 3600, static_cast<int>(s / 60 % 60),
                  static_cast<int>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%d:%02d", static_cast<int>(s / 60), static_cast<int>(s % 60));
  }
  return buf;
}

std::string SecondsText(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ms) / 1000.0);
  return text;
}

}  // namespace qel::engine
