// The migrator: the runs of convert, each a function whose body reads as the
// run does, phase after phase (open, the lock of one run at a time, the
// state found, the copy, the swap or the cut-over, the outcome), telling what
// it does through a Reporter. Returns the exit status (outcome.h).
//
// Convert: the run of the dialog's OK button, with the same service,
// statements, status texts, boxes and result (with a batch size, the rows a
// batch at a time; with a rate, no faster). Resume: finishes a copy cut
// short, copying only the rows new_notes lacks, or a table swap cut short
// from the step where it stopped; without a new_notes to resume it
// converts. Online: converts while applications go on writing notes (the
// capture, the copy, the catch-up, the cut-over); on a notes already
// converted it runs a plain convert.
#pragma once

#include <string>

#include "engine/reporter.h"
#include "engine/run_options.h"

namespace qel::engine {

int Convert(const std::string& connection_string, Reporter& report, bool quiet,
            const ConvertOptions& options = {});
int Resume(const std::string& connection_string, Reporter& report, bool quiet,
           const ConvertOptions& options = {});
int Online(const std::string& connection_string, Reporter& report, bool quiet,
           const OnlineOptions& options);

}  // namespace qel::engine
