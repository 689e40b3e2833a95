// The results printed as markdown tables on stdout, one a kind of case, with
// the machine they ran on and how the cases compare.
#pragma once

#include <vector>

#include "notes_bench_embedded.h"
#include "notes_bench_tds.h"

namespace notes_bench {

void PrintTable(const std::vector<CaseResult>& results, int repeat);
void PrintOdbcTable(const std::vector<OdbcResult>& results);
void PrintTdsTable(const std::vector<TdsResult>& results);

}  // namespace notes_bench
