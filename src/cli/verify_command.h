// verify: compares every row of notes with old_notes after a conversion,
// read-only, in memory that does not grow with the table.
//
// The data-access layer reads a table in an order of the engine's choosing
// (a bare table cursor), so the rows of the two tables cannot be merged in
// NoteID order. Instead each row becomes a 128-bit digest of its four
// columns (the body as text: the UTF-16LE reading of the original bytes on
// the old side). A fixed number of groups, chosen by NoteID, sum the digests
// of old_notes and subtract those of notes, and count the rows of each.
// Where every group comes out at zero the tables hold the same rows. Groups
// that do not are read once more, this time keeping their rows' digests,
// as many groups in one pass as a fixed number of rows allows; their rows
// are then matched by NoteID and named as missing, extra or different. A
// few further passes take the rest; what is left after them is reported as
// not itemised.
#pragma once

#include <cstdio>

#include "db/adodb.h"

namespace qel::cli {

// Writes the report (or one JSON object) to `out`; returns the exit status.
int RunVerify(db::Connection& conn, bool json, std::FILE* out, std::FILE* err);

}  // namespace qel::cli
