/*
 * Turns finished measurements into markdown tables on stdout and runs no case itself. Each printer
 * takes a vector of results, returns before writing anything when it is empty, and works out
 * ratios, rates and differences at print time from the raw seconds and MiB. A row reaches its
 * case's label and sizes through the pointer `c`, so the case objects must outlive the results.
 * Nothing is kept between calls, so the order of the calls decides just the order of the tables.
 */
#include "notes_bench_report.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "engine/applier.h"
#include "conversion/qeldb_notes_support.h"
#include "notes_bench_cases.h"

namespace notes_bench {

namespace {

// The first line starting with "model name" is enough, since /proc/cpuinfo repeats it for each
// CPU. If the file cannot be opened or has no such line, the loop ends without a match and
// "unknown" is printed.
std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      // The value starts two characters past the colon, after one space: "model name : X" gives
      // "X".
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown";
}

}  // namespace

void PrintOdbcTable(const std::vector<OdbcResult>& results) {
  if (results.empty()) return;
  std::printf(
      "\nODBC provider through the SQLite3 ODBC driver, one note (the engine refuses sp_rename, "
      "so each run ends at the first rename once the row is stored):\n\n");
  std::printf(
      "| Case | Conversion (s) | Peak above baseline (MiB) | Driver alone, above baseline (MiB) | "
      "Our share (MiB) |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  for (const OdbcResult& r : results) {
    // Both peaks are already net of their own baselines, so 12.5 for the run and 9.0 for the
    // driver print a share of 3.5 MiB.
    std::printf("| %s | %.3f | %.1f | %.1f | %.1f |\n", r.c->label, r.seconds, r.ours_above_mib,
                r.driver_above_mib, r.ours_above_mib - r.driver_above_mib);
  }
  std::printf(
      "\nDriver alone: the same calls with one fixed buffer of one piece (%ld bytes) in place of "
      "the data-access layer and the service. Our share: the difference of the two peaks.\n",
      qel::qeldbNotesSupport::kChunkSize);
}

void PrintTable(const std::vector<CaseResult>& results, int repeat) {
  if (results.empty()) return;
  // Pages and page size are made doubles before they are multiplied, then divided down to GiB:
  // 4,194,304 pages of 4,096 bytes print as 16.0.
  std::printf("Machine: %ld CPUs (%s), %.1f GiB RAM; SQLite %s; median of %d run(s)\n\n",
              sysconf(_SC_NPROCESSORS_ONLN), CpuModel().c_str(),
              static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
                  static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024 * 1024),
              sqlite3_libversion(), repeat);
  std::printf(
      "| Case | Conversion (s) | us/row | Rows/s | MB/s | Peak RSS (MiB) | Above baseline "
      "(MiB) | Set-based copy (s) | Set-based above baseline (MiB) | Ratio to set-based |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const CaseResult& r : results) {
    const double rows = static_cast<double>(r.c->rows);
    // Decimal megabytes: 10,000 rows of 200 bytes are 2 MB. Done in 0.5 s, they print as 50
    // us/row, 20000 rows/s and 4.0 MB/s.
    const double mb = rows * static_cast<double>(r.c->body_bytes) / 1e6;
    const double rows_per_s = rows / r.ours_s;
    // `%.*f` takes its precision from the argument before the value: two decimals below 100
    // rows/s, where whole numbers would be too coarse, and none from 100 on.
    std::printf("| %s | %.3f | %.0f | %.*f | %.1f | %.1f | %.1f | %.3f | %.1f | %.2f |\n",
                r.c->label, r.ours_s, r.ours_s / rows * 1e6, rows_per_s < 100 ? 2 : 0, rows_per_s,
                mb / r.ours_s, r.ours_peak_mib, r.ours_above_mib, r.theirs_s, r.theirs_above_mib,
                r.ours_s / r.theirs_s);
  }
  std::printf(
      "\nMB/s counts note bodies as stored in the source (UTF-16LE bytes, 1 MB = 10^6 bytes). "
      "Times run from opening the connection to releasing it.\n");

  std::printf(
      "\nconvert --batch-size %lld (each batch one transaction) beside the run without batches "
      "and the set-based copy:\n\n",
      static_cast<long long>(kEmbeddedBatch));
  std::printf(
      "| Case | Without batches (s) | Batched (s) | Set-based copy (s) | Batched to set-based | "
      "Without batches to set-based | Above baseline, without / batched (MiB) |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  for (const CaseResult& r : results) {
    // Both ratios have the set-based copy as divisor, so they compare directly: 1.2 s batched, 2.0
    // s without batches and 0.8 s set-based print 1.50 and 2.50.
    std::printf("| %s | %.3f | %.3f | %.3f | %.2f | %.2f | %.1f / %.1f |\n", r.c->label, r.ours_s,
                r.batched_s, r.theirs_s, r.batched_s / r.theirs_s, r.ours_s / r.theirs_s,
                r.ours_above_mib, r.batched_above_mib);
  }

  // Gives null for a case that was not run, so the closing comparisons drop out when the results
  // hold a subset of the cases. The pointer leads into `results`.
  auto find = [&](const char* id) -> const CaseResult* {
    for (const CaseResult& r : results) {
      if (std::strcmp(r.c->id, id) == 0) return &r;
    }
    return nullptr;
  };
  auto per_row = [](const CaseResult* r) { return r->ours_s / static_cast<double>(r->c->rows); };
  // The yardstick for growth: 0.5 s for 10,000 rows against 6 s for 100,000 is 50 against 60 us
  // per row, printed as 1.20x. A factor near 1.00x means that time grows in step with the rows.
  const CaseResult* small = find("10k-200");
  for (const char* id : {"100k-200", "1m-200"}) {
    const CaseResult* big = find(id);
    if (small && big) {
      std::printf("Time per row, %s against %s: %.2fx\n", big->c->label, small->c->label,
                  per_row(big) / per_row(small));
    }
  }
  if (const CaseResult* one = find("1-256m")) {
    // The body size is brought to MiB to match the peak, so 1.00x stands for memory equal to one
    // copy of the note.
    std::printf("Peak above baseline for the 256 MB note: %.2fx the note's size\n",
                one->ours_above_mib / (static_cast<double>(one->c->body_bytes) / kMiB));
  }
}

void PrintTdsTable(const std::vector<TdsResult>& results) {
  if (results.empty()) return;
  std::printf(
      "\nT-SQL server through FreeTDS (requests: client messages sent, per row; the driver "
      "alone makes the provider's calls with its arrays and no data-access layer):\n\n");
  std::printf(
      "| Case | Conversion (s) | Of which the copy (s) | Requests/row | Single-row floor (s) | "
      "Floor requests/row | Ratio to floor | Copy to floor | Set-based copy (s) | Peak above "
      "baseline (MiB) | Driver alone (MiB) | Our share (KiB) |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const TdsResult& r : results) {
    // The share goes from MiB to KiB: 3.50 less 3.25 prints as 256. Where RunTdsCase leaves the
    // driver step out, the driver column is 0.00 and the share equals the whole peak.
    std::printf(
        "| %s | %.3f | %.3f | %.2f | %.3f | %.2f | %.2f | %.2f | %.3f | %.2f | %.2f | %.0f |\n",
        r.c->label, r.ours_s, r.copy_s, r.ours_requests, r.floor_s, r.floor_requests,
        r.ours_s / r.floor_s, r.copy_s / r.floor_s, r.set_based_s, r.ours_above_mib,
        r.driver_above_mib, (r.ours_above_mib - r.driver_above_mib) * 1024);
  }
  std::printf(
      "\nThe copy: from opening the connection to the last row stored; the rest is the two "
      "renames and the three indexes. Our share: the conversion's peak above the driver's.\n");
  std::printf(
      "\nconvert --batch-size N through FreeTDS (multi-row INSERTs, one transaction a batch; a "
      "batch also ends once its bodies pass %zu KiB):\n\n",
      qel::engine::kBatchBytes / 1024);
  std::printf(
      "| Case | N | Conversion (s) | Of which the copy (s) | Requests/row | Faster than without "
      "batches | Copy to set-based copy | Peak above baseline (MiB) |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const TdsResult& r : results) {
    for (const TdsBatchRun& b : r.batches) {
      // The speed-up divides the time without batches by the batched one, so 4.0 s against 1.6 s
      // is 2.50x. The ratio after it sets the copy alone against the set-based copy, without the
      // renames and indexes that follow the copy.
      std::printf("| %s | %lld | %.3f | %.3f | %.3f | %.2fx | %.2f | %.2f |\n", r.c->label,
                  static_cast<long long>(b.batch), b.seconds, b.copy_seconds, b.requests,
                  r.ours_s / b.seconds, b.copy_seconds / r.set_based_s, b.above_mib);
    }
  }
}

}  // namespace notes_bench
