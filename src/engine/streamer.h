// The change streamer of convert --online: the capture that records the
// NoteID of every row written to notes (a change table of our own and
// triggers on notes, created with new_notes in one transaction), the copy of
// the rows new_notes lacks, and the catch-up passes that carry the recorded
// changes into new_notes: each recorded NoteID is deleted from new_notes and
// copied again from notes (or left deleted when notes no longer holds it),
// then the entries read, and only those, are deleted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/adodb.h"
#include "engine/reporter.h"
#include "engine/run_options.h"
#include "engine/stop.h"
#include "engine/streamer_statements.h"
#include "engine/throttle.h"

namespace qel::engine {

struct Changes;

// What the catch-up has seen: the entries it carried, and those it could
// not (a NoteID that is not a whole number) as the last pass found them.
// Such entries are never deleted by a pass: the cut-over, which counts both
// tables, is not made while notes holds such a row.
struct Tally {
  std::int64_t captured = 0;
  std::int64_t odd = 0;

  void Add(const Changes& c);
};

// Creates the capture and new_notes in one transaction, the creation of the
// triggers bounded by the cut-over's timeout and tried again up to its
// attempts where the engine has them wait for the transactions open on
// notes. A stop leaves the statements after it unrun (`counter` counts
// them): the transaction is then rolled back, nothing is created, and
// Interrupted tells the caller so.
// `create_new_notes` is the CREATE TABLE of new_notes.
void SetUpCapture(db::Connection& conn, const OnlineStatements& sql, Reporter& report,
                  const OnlineOptions& options, const std::string& note_id_type,
                  const StoreCounter& counter, const std::string& create_new_notes);

// The copy of the rows of notes that new_notes lacks, a batch at a time,
// paced by `pace`; a copy that meets a busy lock goes on from the rows
// stored. Returns the rows stored.
std::int64_t CopyMissing(db::Connection& conn, Reporter& report, const OnlinePace& pace);

// One pass of the catch-up (`locked`: in the cut-over's transaction, which
// holds the write lock). Repeating a pass cut short does it again from its
// start. Returns the NoteIDs replayed. `columns` as OnlinePace's.
std::int64_t Replay(db::Connection& conn, Tally* tally = nullptr,
                    const std::vector<std::string>* columns = nullptr, bool locked = false);

// One pass beside the writers, paced by `pace`: the recorded rows deleted
// from new_notes, at most 500 a transaction, copied again a batch at a
// time, then the entries read deleted. A pass cut short (a kill, a busy
// lock) leaves the entries, and is done again from its start.
std::int64_t ReplayPaced(db::Connection& conn, Reporter& report, const OnlinePace& pace,
                         Tally& tally);

}  // namespace qel::engine
