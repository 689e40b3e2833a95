// The cut-over of convert --online: one transaction that takes the lock
// that holds writers off notes (given up after the timeout), replays the
// last changes, counts both tables, drops the capture, renames the tables,
// creates the indexes and commits; and the ends of the bounded transactions
// it shares with the creation of the capture.
#pragma once

#include <chrono>
#include <cstdint>

#include "db/adodb.h"
#include "engine/kept_schema.h"
#include "engine/reporter.h"
#include "engine/run_options.h"
#include "engine/streamer_statements.h"

namespace qel::engine {

enum class CutOverEnd {
  kDone,
  kLockNotHad,  // nothing changed; the catch-up goes on
  kNotWhole,    // new_notes does not hold as many rows as notes; nothing changed
};

// The three indexes of the converted notes (NoteID, ClassID, Time_stamp)
// built on new_notes ahead of the cut-over, before the copy, with the
// cut-over's own statements made on new_notes: an index's name goes with its
// table through the renames, so the cut-over then holds writers for the last
// changes and the renames only, however big the table. (The embedded
// engine's provider gives an index whose name the database has already, on
// notes, a name of its own in the engine, NoteID~1, and shows it as NoteID.)
// Where a build fails, that index is left to the cut-over, as it was; one
// that new_notes has (a run taken up) is not built again. Never throws but
// Interrupted.
// With `kept` (--keep-schema), the indexes of notes are built ahead too, and
// of the conversion's three those that it makes.
void IndexNewNotesAhead(db::Connection& conn, Reporter& report, const KeptSchema* kept = nullptr);

// The rows of both tables, counted under the cut-over's lock.
struct Counts {
  std::int64_t notes = 0, new_notes = 0;
};

// The cut-over in one transaction: under the lock the last changes are
// replayed, and the swap is made only when new_notes then holds exactly as
// many rows as notes. Returns kLockNotHad when the write lock was not had in
// time and kNotWhole when the counts differ (`counts`), nothing changed in
// either case; throws when a statement fails after the lock (the
// transaction rolled back), or when the lock statements fail otherwise.
// `held` is how long writers were held.
// With `kept` (--keep-schema), the swap keeps the definition of notes.
CutOverEnd CutOver(db::Connection& conn, const OnlineStatements& sql, Reporter& report,
                   const OnlineOptions& options, int attempt,
                   std::chrono::steady_clock::duration& held, Counts& counts,
                   const KeptSchema* kept = nullptr);

}  // namespace qel::engine
