// The revert window of convert --online --revertible: at the cut-over, in
// its transaction, a reverse capture starts on the converted notes (triggers
// and a change table, as the online run's, reverse_statements.h), so that
// revert can carry every row written since back into old_notes, each text as
// the bytes of its UTF-16LE form, and then, in one bounded transaction,
// swap the byte table back in: notes is the byte table again, the text table
// is kept as reverted_notes. finish ends the window: it removes the reverse
// capture and leaves the tables as they are.
//
// Each step may be cut short at any moment (a kill) and the command given
// again: the passes leave their entries until the rows they name are
// carried, and the swap back is one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/adodb.h"
#include "engine/reporter.h"
#include "engine/streamer_statements.h"

namespace qel::engine {

struct RevertOptions {
  double cut_over_timeout = 3.0;  // seconds the write lock is waited for
  std::string postpone_file;      // while it exists, no swap back
  int cut_over_attempts = 10;
  std::int64_t batch_size = 0;  // 0: kOnlineBatchRows
  std::int64_t max_rate = 0;    // rows a second; 0: no limit
};

// Creates the reverse capture on notes, in the transaction at hand (the
// cut-over's, after its renames).
void CreateReverseCapture(db::Connection& conn, OnlineEngine engine);

// What of the reverse capture the catalog shows.
struct RevertWindow {
  bool change_table = false;
  bool window_table = false;
  std::vector<std::string> triggers;    // those of kRevertTriggers on notes
  std::string since;                    // from the window table
  std::string columns;                  // the columns of notes at the cut-over
  std::optional<std::int64_t> changes;  // entries in the change table
  // A table of the name of one of ours that is not ours, told: never taken
  // for ours, and never removed.
  std::string foreign;
  bool Whole() const { return change_table && window_table && triggers.size() == 3; }
  bool Any() const { return change_table || window_table || !triggers.empty(); }
};

// Reads the catalog and the two tables only; throws db::Error when the
// catalog cannot be read.
RevertWindow FindRevertWindow(db::Connection& conn);

// The commands: the exit status (outcome.h).
int Revert(const std::string& connection_string, Reporter& report, bool quiet,
           const RevertOptions& options);
int Finish(const std::string& connection_string, Reporter& report, bool quiet);

}  // namespace qel::engine
