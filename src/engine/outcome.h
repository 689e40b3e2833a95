// The outcome of a run as the exit status of qel-convert-notes. They are part of the program's
// interface (documented in --help and the manual page) and never change.
#pragma once

namespace qel::engine {

// convert: the database ends converted (results 0 and 1); check: a convert
// would run to the end, or there is nothing to do; verify: no difference.
inline constexpr int kExitOk = 0;
// convert: the conversion failed (result -1 or an error); check: a convert
// would stop, or the database needs attention; verify: a difference, or the
// tables could not be compared.
inline constexpr int kExitFailed = 1;
// convert without batches: the database ends converted (result 0), but
// notes changed during the copy (old_notes and notes hold different numbers
// of rows): the rows written meanwhile are in old_notes only.
inline constexpr int kExitNotesChanged = 3;
// A usage error, or a connection that could not be opened.
inline constexpr int kExitUsage = 2;
// convert stopped by a signal: 128 + the signal's number, 130 for Ctrl-C
// (SIGINT), 143 for SIGTERM, 129 for SIGHUP.
inline constexpr int kExitStoppedBySignal = 128;
inline constexpr int kExitInterrupted = kExitStoppedBySignal + 2;

}  // namespace qel::engine
