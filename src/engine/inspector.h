// The inspector: what check reports, read from the tables and the catalog
// without changing anything: the state of notes, new_notes and old_notes
// (ready, converted, blocked, a copy, a swap or an online run cut short),
// what a convert would refuse, the run in progress, and the findings and
// statements that clear a stop, as data for a front end to show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/adodb.h"
#include "engine/catalog.h"
#include "engine/note_rows.h"
#include "engine/resume_plan.h"

namespace qel::engine {

struct TableState {
  bool exists = false;
  bool unreadable = false;  // the catalog shows it, but it cannot be read
  std::string why_absent;
  std::optional<std::int64_t> rows;
  std::optional<int> note_text_type;  // nullopt: no NoteText column
  std::string note_text_type_name;    // NoteTextTypeName of it, "" without one
  std::vector<std::string> missing_columns;
};

// A row that the copy would refuse.
struct Refused {
  std::int64_t row;  // 1-based, in the order the copy reads
  NoteKey note_id;
  std::string column;
  db::Value value;  // Null, or one that the new table's column does not take
};

// What a read of notes as the copy reads it finds.
struct NotesScan {
  std::int64_t rows = 0;
  std::int64_t body_bytes = 0;
  std::int64_t refused = 0;  // NULL where new_notes allows none
  std::vector<Refused> first_refused;
  std::int64_t unstorable = 0;  // values that new_notes' columns do not take
  std::vector<Refused> first_unstorable;
  std::int64_t odd = 0;
  std::vector<NoteKey> first_odd;
  std::int64_t lone = 0;
  std::vector<NoteKey> first_lone;
  NoteIds note_ids;  // what a resume would key the rows by
};

enum class TablesState {
  kReady,           // a convert would copy and swap
  kConverted,       // nothing to do
  kBlocked,         // a convert would stop or fail
  kSwapAtRenames,   // cut short between the two renames
  kSwapAtIndexes,   // cut short during the indexes
  kCopyCutShort,    // new_notes holds part of the copy; convert --resume finishes it
  kOnlineCutShort,  // the capture of convert --online is there; --online --resume goes on
};

struct Finding {
  std::string kind;
  std::string message;
  // The statements that give the converted notes what the finding says it
  // lacks, from the catalog (not run by check).
  std::vector<std::string> statements = {};
};

// The room a copy of notes takes, as check reports it: new_notes with its
// indexes beside notes, and on a server the log that keeps the copy until
// it can be reused (all of it under FULL recovery until a log backup).
struct SpaceFacts {
  std::int64_t data_bytes = 0;  // about, from the bodies' sizes
  std::int64_t log_bytes = 0;   // about, on a server
  bool server = false;
  std::string recovery_model;  // SQL Server's, where it tells it
  std::string log_reuse_wait;
  std::optional<double> log_used_percent;
  std::optional<std::int64_t> free_bytes;  // the embedded engine's file system
  std::vector<std::string> advice;         // what to do about it
};

struct Inspection {
  TablesState state = TablesState::kReady;
  TableState notes, new_notes, old_notes;
  std::optional<NotesScan> scan;
  std::optional<std::vector<std::string>> indexes;
  std::string indexes_why_not;
  std::vector<Finding> findings;  // in the order they matter
  std::vector<std::string> finish;
  std::vector<std::string> suggested;  // statements that clear a stop
  // Told before the tables are read (its look at the catalog is the first
  // phase), said where a convert would write.
  WriteAccess write_access;
  // A copy cut short: the rows of notes, those in new_notes and those missing.
  std::optional<std::int64_t> resume_notes, resume_copied, resume_missing;
  // Where the copy would run: the room it takes.
  std::optional<SpaceFacts> space;
};

const char* StateName(TablesState s);
// "12 rows", or "rows not countable".
std::string RowsText(const std::optional<std::int64_t>& n);
// NoteID as a resume needs it, in words.
std::string NoteIdWords(const NoteIds& n);

// Reads everything check reports. A failure to read notes is a finding
// (read_failed), never thrown.
Inspection Inspect(db::Connection& conn);

}  // namespace qel::engine
