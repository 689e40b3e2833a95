// One run at a time on a database: each run of convert takes the database's
// run lock (db/run_lock.h) right after it connects, before it reads or
// changes anything, and a second run, of any kind, refuses at once with the
// name of the one in progress.
#pragma once

#include <optional>
#include <string>

#include "db/adodb.h"

namespace qel::engine {

// The kinds of run, as the lock records them (never renumbered: a run of an
// older program reads a newer one's kind).
enum class RunKind : int {
  kConvert = 0,
  kResume = 1,
  kOnline = 2,
  kOnlineResume = 3,
  kRevert = 4,
  kFinish = 5
};

// "convert --online", ...; "a run of this program" for a kind it does not know.
std::string RunKindName(int kind);

// The run that holds the lock, in words: "convert --online (process 4242 on
// vm, since 2027-01-03 04:42:44 UTC)".
std::string HolderText(const db::RunHolder& holder);

// Takes the lock for a run of `kind`. Nullopt when this connection holds it
// now (or the engine has no such lock); otherwise the sentence that refuses
// the run, naming the one in progress. Throws db::Error when the engine
// cannot be asked.
std::optional<std::string> TakeRunLock(db::Connection& conn, RunKind kind);

}  // namespace qel::engine
