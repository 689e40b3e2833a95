// convert --resume after a copy cut at 90%, beside a whole run of the same
// table, both by qel-convert-notes as a user runs it. On the embedded engine
// the cut is a refused row (a NULL ClassID at 90% of the rows, mended before
// the resume); on the T-SQL server new_notes is made holding the first 90%
// of the rows, as a copy cut there holds them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "notes_bench_step.h"

namespace notes_bench {

struct ResumeCase {
  const char* id;
  const char* label;
  std::int64_t rows;
  std::size_t body_bytes;
  bool tds;
};

inline constexpr ResumeCase kResumeCases[] = {
    {"resume-100k-200", "100,000 x 200 B", 100'000, 200, false},
    {"resume-100k-2k", "100,000 x 2 KB", 100'000, 2048, false},
    {"resume-tds-20k-2k", "20,000 x 2 KB, T-SQL", 20'000, 2048, true},
};

struct ResumeResult {
  const ResumeCase* c;
  double whole_s;
  double resume_s;
  std::int64_t copied_before;  // rows in new_notes when the resume began
};

// On the T-SQL server: new_notes holding the rows of notes up to `last_id`.
int TdsCutStep(std::int64_t last_id);

ResumeResult RunResumeCase(const ResumeCase& c, const fs::path& dir, int repeat);

void PrintResumeTable(const std::vector<ResumeResult>& results, int repeat);

}  // namespace notes_bench
