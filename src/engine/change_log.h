// The change log of a capture (convert --online's, and the reverse one of
// revert): a table of entries (Seq, NoteID) that triggers fill, read in Seq
// order and deleted by the runs of Seq values read; and the reads and
// deletions of the rows the entries name.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/adodb.h"

namespace qel::engine {

// The recorded changes read: the NoteIDs, ascending, each once, and the
// entries' Seq values as runs of consecutive numbers. On a server the
// entries of a transaction still open have numbers below those of entries
// committed since, and are not read: a gap in the runs, which the deletion
// of the entries read must leave alone.
//
// An entry whose NoteID is not a whole number (NULL, a text, a fraction)
// names a row that new_notes cannot hold: it is counted in `odd` and never
// deleted, so that it is read again by every pass. The cut-over, which
// counts both tables, is not made while notes holds such a row.
struct Changes {
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  std::int64_t entries = 0;
  std::vector<std::int64_t> ids;
  std::int64_t odd = 0;
};

// Reads the entries of the change table `table`.
Changes ReadChanges(db::Connection& conn, const char* table);

// The statements that delete the entries `c` holds from `table`, and only
// those (by runs of consecutive Seq values, at most 200 runs a statement).
std::vector<std::string> DeleteEntriesRead(const Changes& c, const char* table);

// The read of the rows of notes whose NoteID is from `low` to `high`: of
// `columns` (those copied by value, as CopiedColumnsList takes them).
std::string SelectRange(const std::string& low, const std::string& high,
                        const std::vector<std::string>* columns);

// The reads of the rows of notes (`columns`: those copied by value, as
// CopiedColumnsList takes them) whose NoteID is in `ids` (ascending), so
// that the replay reads about the rows it copies, not the table between its
// first NoteID and its last (the recorded rows lie anywhere), and the
// cut-over's last changes take a time that does not grow with the table. On
// a server, IN lists of at most 500 NoteIDs. On the embedded engine, whose
// provider reads ranges (in the row key's order, stepping through every row
// between), `near` (the cut-over's replay, under its write lock): a range
// for each run of NoteIDs at most kNear apart, in NoteID's order, which the
// engine reads through an index on NoteID, where notes has one (such a read
// is one statement, which must not meet a writer's lock: hence only under
// the cut-over's); else one range from the first to the last.
std::vector<std::string> SelectsOf(db::Connection& conn, const std::vector<std::int64_t>& ids,
                                   bool near, const std::vector<std::string>* columns);

// The statements that delete the rows of `table` whose NoteID is in `ids`,
// at most 500 a statement.
std::vector<std::string> DeleteRowsOf(const char* table, const std::vector<std::int64_t>& ids);

}  // namespace qel::engine
