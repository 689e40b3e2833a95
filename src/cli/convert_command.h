// convert: the run of the dialog's OK button, with the console in place of
// the dialog: the same service, statements, status texts, boxes and result.
#pragma once

#include <string>

#include "cli/console.h"

namespace qel::cli {

// Opens `connection_string`, converts, and returns the exit status. With the
// console's live line on, the rows of notes are counted first and each
// phase is shown; unless `quiet`, a summary line on standard error follows a
// run that copied.
int RunConvert(const std::string& connection_string, Console& console, bool quiet);

}  // namespace qel::cli
