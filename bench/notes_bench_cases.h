// The benchmark's cases, by kind, and the notes their tables hold.
#pragma once

#include <cstddef>
#include <cstdint>

#include "demo_db.h"

namespace notes_bench {

struct Case {
  const char* id;
  const char* label;
  std::int64_t rows;
  std::size_t body_bytes;  // UTF-16LE bytes of each note body; even
  bool long_case;          // only with --all
};

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

inline constexpr Case kCases[] = {
    {"10k-200", "10,000 x 200 B", 10'000, 200, false},
    {"100k-200", "100,000 x 200 B", 100'000, 200, false},
    {"1m-200", "1,000,000 x 200 B", 1'000'000, 200, true},
    {"100k-2k", "100,000 x 2 KB", 100'000, 2 * kKiB, false},
    {"10k-64k", "10,000 x 64 KB", 10'000, 64 * kKiB, false},
    {"1-256m", "1 x 256 MB", 1, 256 * kMiB, true},
};

// Memory cases through the ODBC provider: one note, converted on the same
// engine reached through the driver manager and the SQLite3 ODBC driver, and
// the same copy made by the driver alone (OdbcDriverStep).
struct OdbcCase {
  const char* id;
  const char* label;
  std::size_t body_bytes;
};

inline constexpr OdbcCase kOdbcCases[] = {
    {"odbc-16m", "1 x 16 MB", 16 * kMiB},
    {"odbc-64m", "1 x 64 MB", 64 * kMiB},
};

struct TdsCase {
  const char* id;
  const char* label;
  std::int64_t rows;
  std::size_t body_bytes;
  int delay_us;  // each direction, through a relay on loopback; 0: none
};

inline constexpr TdsCase kTdsCases[] = {
    {"tds-20k-2k", "20,000 x 2 KB", 20'000, 2 * kKiB, 0},
    {"tds-2k-64k", "2,000 x 64 KB", 2'000, 64 * kKiB, 0},
    {"tds-2k-2k-relay", "2,000 x 2 KB, 2 ms round trip", 2'000, 2 * kKiB, 1000},
};

// Row `i` of a notes table, with a body of `bytes` UTF-16LE bytes.
qel::demo::Note MakeNote(std::int64_t i, std::size_t bytes);

}  // namespace notes_bench
