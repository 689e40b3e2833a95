// A line typed at the terminal without its echo, for a connection string
// that holds a password.
#pragma once

#include <cstddef>
#include <string>

namespace qel::cli {

// Writes `prompt` to standard error and reads one line from the terminal on
// standard input with its echo turned off, up to `max_bytes`; the line end
// is not part of the result. The terminal's settings are put back on every
// way out: the line read, an error, and a signal that ends or stops the
// program (SIGINT, SIGTERM, SIGHUP, SIGQUIT end it as they would have;
// after SIGTSTP and a resume the echo is off again). Throws UsageError when
// the terminal cannot be read.
std::string PromptWithoutEcho(const char* prompt, std::size_t max_bytes);

}  // namespace qel::cli
