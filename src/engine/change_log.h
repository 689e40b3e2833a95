// The change log of a capture (convert --online's, and the reverse one of
// revert): a table of entries (Seq, NoteID) that triggers fill, read in Seq
// order and deleted by the runs of Seq values read.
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

}  // namespace qel::engine
