// The cases on the embedded engine: the whole conversion beside the engine's
// own set-based copy of the same data, and the memory cases through the ODBC
// provider and the SQLite3 ODBC driver beside the driver alone. Their steps,
// and the parent's run of a case with its checks. ConvertStep also runs the
// T-SQL case's conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "notes_bench_cases.h"
#include "notes_bench_step.h"

namespace notes_bench {

int MakeStep(const std::string& path, std::int64_t rows, std::size_t bytes);
int MakeOdbcStep(const std::string& path, std::size_t bytes);
std::string SqliteConnectionString(const std::string& path);
std::string OdbcConnectionString(const std::string& path);
// With `batch` above 1, the conversion of convert --batch-size (batch_copy.h).
int ConvertStep(const std::string& connection_string, std::int64_t batch = 1);

// The batch size of the embedded cases' batched run.
constexpr std::int64_t kEmbeddedBatch = 1000;
int SetBasedStep(const std::string& path);
int OdbcDriverStep(const std::string& path);

struct CaseResult {
  const Case* c;
  double ours_s;
  double theirs_s;
  double ours_peak_mib;
  double ours_above_mib;
  double theirs_above_mib;
  double batched_s;  // --batch-size kEmbeddedBatch
  double batched_above_mib;
};

CaseResult RunCase(const Case& c, const fs::path& dir, int repeat, bool keep);

struct OdbcResult {
  const OdbcCase* c;
  double seconds;
  double ours_above_mib;
  double driver_above_mib;
};

OdbcResult RunOdbcCase(const OdbcCase& c, const fs::path& dir, bool keep);

}  // namespace notes_bench
