// convert --online beside an application that goes on writing notes, both
// as processes of their own: qel-convert-notes as a user runs it, and the
// writer, this program started again, which inserts, updates and deletes
// notes at a steady rate and keeps its own record of what every row must
// hold. Beside them: a plain convert, the same --online without the
// writer, and the writer alone for as long as the run beside it took.
//
// The writer stops writing at the cut-over (the first write that finds
// old_notes there is rolled back), so that afterwards notes must hold its
// record row for row and verify must find notes equal to old_notes.
//
// Both engines run the same steps. Where the program refuses --online (it
// says so and that nothing was changed), the case reports "refused" for
// its figures, and fails only on the embedded engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "notes_bench_step.h"

namespace notes_bench {

struct OnlineCase {
  const char* id;
  const char* label;
  std::int64_t rows;
  std::size_t body_bytes;
  bool tds;
  bool long_case = false;  // only with --all or --case
};

inline constexpr OnlineCase kOnlineCases[] = {
    {"online-100k-200", "100,000 x 200 B", 100'000, 200, false},
    {"online-tds-20k-2k", "20,000 x 2 KB, T-SQL", 20'000, 2048, true},
    // The cut-over's hold against the table's size.
    {"online-1m-200", "1,000,000 x 200 B", 1'000'000, 200, false, true},
    {"online-tds-200k-2k", "200,000 x 2 KB, T-SQL", 200'000, 2048, true, true},
};

// The writer's target rate, writes a second, each one transaction.
constexpr int kWriterRate = 300;

// Medians of the runs; the worst run beside the figures of the cut-over.
// `refused` when the program refused --online on the case's engine (the
// plain convert and the writer alone are measured all the same).
struct OnlineResult {
  const OnlineCase* c;
  bool refused = false;
  double plain_s = 0;
  double online_s = 0;         // no writer
  double online_writer_s = 0;  // beside the writer
  double copy_s = 0;           // of which up to its first cut-over attempt
  double alone_rate = 0;       // writes a second, the writer alone
  double copy_rate = 0;        // writes a second, up to the first cut-over attempt
  double copy_wait_ms = 0;     // the longest a write waited up to the first cut-over attempt
  double cut_wait_ms = 0, cut_wait_worst_ms = 0;  // the longest wait of a write at the cut-over
  double held_s = 0, held_worst_s = 0;            // writers held, as the program reports it
  std::int64_t writes = 0;                        // by the writer beside the run, the last run
  std::int64_t refused_writes = 0;                // by the writer beside the runs, all runs
};

// The writer: notes of the embedded file DB ("embedded") or of the server of
// the TDS_* variables ("tds"), files "ready", "stop" and "attempts" in DIR.
// It reads notes for its record, makes "ready", writes `rate` times a
// second until "stop" exists, then writes "attempts" (each write's start,
// wait and end) and reports its counts and the rows where notes differs
// from the record.
//   notes_bench --online-writer ENGINE DB DIR SEED RATE BODY_BYTES
int OnlineWriterStep(const std::string& engine, const std::string& db, const std::string& dir,
                     unsigned seed, int rate, std::size_t body_bytes);

OnlineResult RunOnlineCase(const OnlineCase& c, const fs::path& dir, int repeat);

void PrintOnlineTable(const std::vector<OnlineResult>& results, int repeat);

}  // namespace notes_bench
