// The copy as fast as the engine allows: whole runs of qel-convert-notes
// with --jobs and --batch-size (fixed and auto) beside the run row by row and
// the engine's own set-based copy, on the T-SQL server on loopback and
// across a 2 ms round trip (the relay), on the embedded engine, and the peak
// memory with 64 KB notes. Every figure is printed, each target beside it,
// met or not.
//
//   notes_bench --jobs-only    runs only these cases (or --case jobs-...)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "notes_bench_step.h"

namespace notes_bench {

enum class JobsKind { kTds, kEmbedded, kMemory };

struct JobsCase {
  const char* id;
  const char* label;
  std::int64_t rows;
  std::size_t body_bytes;
  int delay_us;  // each direction, through the relay; 0: loopback
  JobsKind kind;
};

inline constexpr JobsCase kJobsCases[] = {
    {"jobs-tds-200k-2k", "200,000 x 2 KB, T-SQL on loopback", 200'000, 2048, 0, JobsKind::kTds},
    {"jobs-relay-20k-2k", "20,000 x 2 KB, T-SQL, 2 ms round trip", 20'000, 2048, 1000,
     JobsKind::kTds},
    {"jobs-embedded-1m-200", "1,000,000 x 200 B, embedded", 1'000'000, 200, 0, JobsKind::kEmbedded},
    {"jobs-tds-2k-64k", "2,000 x 64 KB, T-SQL, peak memory", 2'000, 64 * 1024, 0,
     JobsKind::kMemory},
};

// One whole run of the program.
struct JobsRun {
  std::string args;  // the options given
  double seconds = 0;
  double copy_seconds = 0;  // the copy, from --stats (0: not told)
  double peak_mib = 0;      // the program's peak resident memory
  std::string stats;        // the --stats line
};

struct JobsResult {
  const JobsCase* c;
  std::vector<JobsRun> runs;
  double set_based_s = 0;  // the engine's own set-based job
};

JobsResult RunJobsCase(const JobsCase& c, const fs::path& dir);
void PrintJobsTable(const std::vector<JobsResult>& results);

}  // namespace notes_bench
