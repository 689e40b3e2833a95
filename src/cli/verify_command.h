// verify: compares every row of notes with old_notes after a conversion,
// read-only, in memory that does not grow with the table.
//
// The data-access layer reads a table in an order of the engine's choosing
// (a cursor on the table itself), so the two tables cannot be merged in
// NoteID order. Each row becomes a 128-bit digest of its four columns (the
// body as text: the UTF-16LE reading of the original bytes on the old side),
// and the digests are compared by groups of NoteIDs (verify_compare.h).
#pragma once

#include <cstdio>

#include "db/adodb.h"

namespace qel::cli {

// Writes the report (or one JSON object) to `out`; returns the exit status.
int RunVerify(db::Connection& conn, bool json, std::FILE* out, std::FILE* err);

}  // namespace qel::cli
