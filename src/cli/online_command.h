// convert --online: a conversion while applications go on writing notes.
// Before the copy, a change table of our own and triggers on notes record
// the NoteID of every row inserted, updated or deleted. The copy is the
// resume's (the rows that new_notes lacks, by NoteID ranges); then, in
// passes, each recorded NoteID is deleted from new_notes and copied again
// from notes (or left deleted when notes no longer holds it). The cut-over
// is one transaction: it takes the lock that holds writers off notes (given
// up after a timeout, and tried again after more catch-up), replays the last
// changes, drops the triggers and the change table, renames the tables and
// creates the indexes, and commits. A failure or a kill before the commit
// leaves the tables as they were with the capture running, and
// convert --online --resume goes on from there. The statements that differ
// between the embedded engine and the T-SQL server are in
// online_statements.h.
#pragma once

#include <string>
#include <vector>

#include "cli/console.h"

namespace qel::cli {

struct OnlineOptions {
  bool resume = false;            // take up an online run cut short
  double cut_over_timeout = 3.0;  // seconds the write lock is waited for
  std::string postpone_file;      // while it exists, no cut-over
  int cut_over_attempts = 10;     // before the run gives up
  // --batch-size (0: kOnlineBatchRows of online_copy.h) and --max-rate
  // (0: no limit) of the copy and the catch-up.
  std::int64_t batch_size = 0;
  std::int64_t max_rate = 0;
};

// Returns the exit status.
int RunOnline(const std::string& connection_string, Console& console, bool quiet,
              const OnlineOptions& options);

}  // namespace qel::cli
