// check: says, without changing or creating anything, what a convert would
// do on this database and why it would stop; recognises a table swap that
// was cut short and prints the statements that would finish it (it never
// runs them).
#pragma once

#include <cstdio>

#include "db/adodb.h"

namespace qel::cli {

// Writes the report (or one JSON object) to `out`; returns the exit status.
int RunCheck(db::Connection& conn, bool json, std::FILE* out);

}  // namespace qel::cli
