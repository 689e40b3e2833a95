// A run of the program killed at a moment of a test's choosing on the
// embedded engine, for the tests that resume after a kill: the notes they
// start from and the kill itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "demo_db.h"

namespace qel::test {

// Row `i` of `rows` notes: NoteID in the table's order (`shuffled` false)
// or spread over the rows, so that the rows a cut leaves lie in many NoteID
// ranges; every 50th from the fourth without a body, every 97th of more
// than one piece.
demo::Note KilledRunRow(std::int64_t i, bool shuffled, std::int64_t rows);

// The rows of new_notes in the database `path`.
std::int64_t StoredRows(const std::string& path);

// Runs the program with `args` on the database `path` and kills it
// (SIGKILL) once new_notes holds `kill_at` rows (at once for 0), or when it
// ends by itself. True when the kill came while the copy was under way:
// new_notes is there beside an unconverted notes.
bool KilledAt(const std::string& path, std::vector<std::string> args, std::int64_t kill_at);

}  // namespace qel::test
