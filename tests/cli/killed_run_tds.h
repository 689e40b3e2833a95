// A run of the program killed at a moment of a test's choosing on the T-SQL
// server, for the tests that resume after a kill: the notes they start
// from, the rows the copy has stored, the kill itself, and the wait for
// the server to let the killed run go.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "demo_db.h"
#include "support/tds_server.h"
#include "tds_sql.h"

namespace qel::test {

// Row `i` of `rows` notes: its NoteID in order, or shuffled; a text with
// characters beyond the first plane, every 97th of more than one piece.
demo::Note KillTestRow(std::int64_t i, bool shuffled, std::int64_t rows);

// notes with `rows` such rows, and no other table of the conversion.
void MakeKillTestNotes(TdsSql& sql, bool shuffled, std::int64_t rows);

// The rows of new_notes; 0 before it is created.
std::int64_t StoredRows(TdsSql& sql);

// Whether the lock of one run at a time is free within `bound`, as a run
// finds it: the server lets a killed run's lock go once it has ended its
// session, and with it the statement that session ran.
bool RunLockFree(const std::string& connection_string, std::chrono::seconds bound);

// Runs the program with `args` and kills it (SIGKILL) once new_notes holds
// `kill_at` rows (at once for 0), or when it ends by itself; then waits for
// the server to let the killed run and its sessions go, so that new_notes
// holds what it will hold. True when the kill came while the copy was
// under way.
bool KilledAt(TdsSql& sql, const TdsServer& server, std::vector<std::string> args,
              std::int64_t kill_at);

}  // namespace qel::test
