// The comparer behind verify: old_notes and notes read row by row
// (ReadAndCompare, at the end), and their comparison apart from the
// database: two tables given as scans that hand out each row's NoteID and digest, in any order,
// compared in memory that is fixed by the limits, not by the tables.
//
// A fixed number of groups, chosen by a hash of the NoteID, sum the digests
// of the old table's rows and subtract those of the new table's, and count
// the rows of each. Groups that come out at zero hold the same rows. Groups
// that do not are scanned once more, keeping the rows of as many of them as
// `rows_per_pass` allows; those rows are matched by NoteID and named as
// missing, extra or different. Further passes take the rest, up to
// `itemising_passes`; the rows of groups left after them (or of a group too
// large for one pass) are counted as not itemised.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "conversion/qeldb_global.h"
#include "db/adodb.h"
#include "engine/note_rows.h"
#include "engine/row_digest.h"

namespace qel::engine {

using RowSink = std::function<void(const NoteKey&, const Digest&)>;
// Reads every row of one table into the sink; called once per pass.
using TableScan = std::function<void(const RowSink&)>;

struct CompareLimits {
  std::size_t groups = std::size_t{1} << 16;  // a power of two
  std::size_t rows_per_pass = std::size_t{1} << 18;
  int itemising_passes = 4;
  std::size_t first_ids = 10;  // NoteIDs named per kind of difference
};

// Rows of one kind of difference, and the smallest of their NoteIDs.
struct DifferenceKind {
  std::int64_t count = 0;
  std::vector<NoteKey> first;  // ascending
};

struct Comparison {
  std::int64_t old_rows = 0, new_rows = 0;
  DifferenceKind missing;         // in the old table, not in the new one
  DifferenceKind extra;           // in the new table, not in the old one (duplicates too)
  DifferenceKind different;       // same NoteID, another digest
  std::int64_t not_itemised = 0;  // rows of differing groups left unexamined
  int passes = 0;                 // scans of both tables
  bool Clean() const {
    return missing.count == 0 && extra.count == 0 && different.count == 0 && not_itemised == 0;
  }
};

Comparison CompareTables(const TableScan& old_table, const TableScan& new_table,
                         const CompareLimits& limits = {});

// A table that cannot be read as verify reads it, in a sentence.
struct TableError {
  std::string message;
};

// The four columns, in the order of Types.
inline constexpr std::array<const char*, 4> kColumns = {
    qeldbGlobal::kNoteID, qeldbGlobal::kClassID, qeldbGlobal::kTimeStamp, qeldbGlobal::kNoteText};
using Types = std::array<int, 4>;

bool IsWideText(int type);

// What verify finds: the comparison of old_notes with notes, the types of
// their columns, and what the catalog calls notes ("table", "view", "").
struct VerifyReport {
  Comparison c;
  Types old_types{}, new_types{};
  std::string notes_kind;
  bool Converted() const { return notes_kind == "table" && IsWideText(new_types[3]); }
  bool Clean() const { return c.Clean() && Converted(); }
};

// Reads old_notes and notes row by row (on the embedded engine by a
// statement of its own, whole rows as stored, so that a table is not read
// the way the copy read it; elsewhere through a read-only recordset) and
// compares them. Throws TableError, or db::Error.
VerifyReport ReadAndCompare(db::Connection& conn);

}  // namespace qel::engine
