// convert: the run of the dialog's OK button, with the console in place of
// the dialog: the same service, statements, status texts, boxes and result.
#pragma once

#include <cstdint>
#include <string>

#include "cli/console.h"
#include "engine/run_lock.h"

namespace qel::cli {

// Opens `connection_string`, converts, and returns the exit status. With the
// console's live line on, the rows of notes are counted first and each
// phase is shown; unless `quiet`, a summary line on standard error follows a
// run that copied.
//
// With a batch size above 1 the rows are stored a batch at a time
// (batch_copy.h); with a rate, at most that many rows a second
// (rate_limit.h). The defaults are the dialog's run exactly.
struct ConvertOptions {
  std::int64_t batch_size = 1;
  std::int64_t max_rate = 0;  // rows a second; 0: no limit
};
int RunConvert(const std::string& connection_string, Console& console, bool quiet,
               const ConvertOptions& options = {});

// TakeRunLock for a run of `command` ("convert --online"): true when the run
// may go on; otherwise the refusal (or the failure to ask) is noted on
// `console`, after the live line is closed, and the run must end with
// kExitFailed.
bool MayRun(db::Connection& conn, engine::RunKind kind, const std::string& command,
            Console& console);

}  // namespace qel::cli
