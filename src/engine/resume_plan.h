// What convert --resume must still copy: the NoteIDs of notes and of
// new_notes, read in order without the bodies, merged; the rows of notes
// that new_notes lacks, gathered into a few NoteID ranges to read.
//
// A resume needs NoteID to name each row of notes: never NULL, a whole
// number, each value once. It also needs every row of new_notes to be one of
// notes (the copy of a row, made once): a row that notes does not hold, or a
// NoteID held twice, means that new_notes is not a part of this notes' copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/adodb.h"

namespace qel::engine {

// The most NoteID ranges a resume reads notes by.
inline constexpr std::size_t kResumeSpans = 8;

// How many values of a kind the messages name.
inline constexpr std::size_t kFirstNamed = 10;

// The NoteIDs of a table, ascending, as a resume reads them.
struct NoteIds {
  std::vector<std::int64_t> ids;  // whole numbers only, ascending, repeats kept
  std::int64_t nulls = 0;
  std::int64_t not_whole = 0;  // values that are not whole numbers
  std::vector<std::string> first_not_whole;
  std::int64_t repeated = 0;  // values held more than once
  std::vector<std::int64_t> first_repeated;
};

// A NoteID as a whole number: an integer, or a floating-point value that is
// one; nullopt for anything else (Null included).
std::optional<std::int64_t> WholeNoteId(const db::Value& v);

// Counts one NoteID as read into `ids`: NULL, a whole number (kept), or
// another value (its text kept among the first few).
void AddNoteId(NoteIds& ids, const db::Value& v);
// After the last AddNoteId: the whole numbers put in order (when the
// engine's order was not theirs) and the repeats found.
void FinishNoteIds(NoteIds& ids);

// The first values of a kind, joined by ", ", and ", ..." when `count` says
// there are more.
std::string IdList(const std::vector<std::int64_t>& ids, std::int64_t count);
std::string TextList(const std::vector<std::string>& values, std::int64_t count);

// Reads NoteID of every row of `table` with one statement ordered by it
// (SELECT NoteID FROM table ORDER BY NoteID), forward only.
NoteIds ReadNoteIds(db::Connection& conn, const char* table);

// Whether the NoteIDs name each row: none NULL, each a whole number, once.
inline bool NamesEachRow(const NoteIds& n) {
  return n.nulls == 0 && n.not_whole == 0 && n.repeated == 0;
}

// What keeps the NoteIDs of `notes` from naming each row ("3 rows have a
// NULL NoteID; 2 NoteIDs come more than once (4, 9)"), or "" when nothing.
std::string NoteIdFaults(const NoteIds& notes);

// The values of `ids` (ascending) that come more than once: their number and
// the first few. Sorts nothing.
void FindRepeats(NoteIds& ids);

// A range of NoteIDs to read from notes; every missing row lies in one.
struct IdSpan {
  std::int64_t low = 0, high = 0;
};

struct ResumePlan {
  std::vector<std::int64_t> ids;  // notes' NoteIDs, ascending, each once
  std::vector<bool> present;      // by the place in `ids`: already in new_notes
  std::int64_t present_count = 0;
  std::int64_t missing = 0;
  // NoteIDs of new_notes that notes does not hold, or that new_notes holds
  // more than once (each named once).
  std::int64_t extra = 0;
  std::vector<std::int64_t> first_extra;
  std::vector<IdSpan> spans;  // ascending, disjoint

  // The place of `id` in `ids`, or nullopt.
  std::optional<std::size_t> Find(std::int64_t id) const;
};

// Merges notes' NoteIDs (ascending, each once) with new_notes' (ascending)
// and gathers the missing rows into at most `max_spans` ranges: each run of
// missing rows (neighbours in NoteID order) is a range of its own, and when
// there are more runs than that, the runs with the fewest present rows
// between them are joined (those rows are then read again and skipped).
ResumePlan PlanResume(std::vector<std::int64_t> notes_ids,
                      const std::vector<std::int64_t>& new_notes_ids, std::size_t max_spans);

}  // namespace qel::engine
