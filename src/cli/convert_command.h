// convert: the run of the dialog's OK button, with the console in place of
// the dialog: the same service, statements, status texts, boxes and result.
#pragma once

#include <string>

#include "cli/console.h"

namespace qel::cli {

// Opens `connection_string`, converts, and returns the exit status.
int RunConvert(const std::string& connection_string, Console& console, bool count_total);

}  // namespace qel::cli
