// Shows on the live line what a command is doing, by watching what it asks
// of the connection: each statement of the conversion is recognised by its
// text (the table creation, the two renames, each index), a recordset for
// adding rows is the copy, a SELECT COUNT(*) is a count, and a read-only
// recordset on a table is a read whose rows are counted as they pass.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "cli/live_line.h"
#include "db/provider.h"

namespace qel::cli {

struct PhaseWatch {
  explicit PhaseWatch(LiveLine& line) : live(line) {}
  LiveLine& live;
  // Rows of each table, as counted by a SELECT COUNT(*) or by a whole read.
  std::map<std::string, std::int64_t> totals;
  // The table whose SELECT COUNT(*) the provider refused; the read that
  // follows is the count.
  std::string counting;
  // Rows passed by every read-only recordset.
  std::int64_t rows_read = 0;
  // A read begun while a recordset for adding rows is open is part of the
  // copy, not a phase of its own (convert --resume reads notes by NoteID
  // ranges while it stores): the copy's progress stays on the line.
  bool reads_in_copy = false;
  int adding = 0;  // recordsets for adding rows open now
};

// `inner` wrapped so that each phase shows on `watch.live`.
std::unique_ptr<db::ConnectionImpl> WatchPhases(std::unique_ptr<db::ConnectionImpl> inner,
                                                std::shared_ptr<PhaseWatch> watch);

// The live line's label for a statement of the conversion.
std::string StatementPhase(std::string_view statement);

}  // namespace qel::cli
