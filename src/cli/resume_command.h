// convert --resume: finishes a copy that was cut short (by a signal, a kill,
// a lost connection, a refused row since mended). It reads the NoteIDs of
// notes and new_notes without their bodies, reads from notes only the rows
// that new_notes lacks, stores each of them once, row by row as the service
// does (with --batch-size, a batch at a time as convert --batch-size stores
// them; with --max-rate, no faster than it), and then swaps and indexes as a convert does, with the
// same statements, status texts and result.
#pragma once

#include <string>

#include "cli/console.h"
#include "cli/convert_command.h"

namespace qel::cli {

// The most NoteID ranges a resume reads notes by (resume_plan.h).
inline constexpr std::size_t kResumeSpans = 8;

// Returns the exit status. A table swap cut short (between its renames, or
// during the indexes) is finished from the step where it stopped. Without a
// new_notes to resume (or on a notes already converted) it runs a plain
// convert, as RunConvert does with `options`.
int RunResume(const std::string& connection_string, Console& console, bool quiet,
              const ConvertOptions& options = {});

}  // namespace qel::cli
