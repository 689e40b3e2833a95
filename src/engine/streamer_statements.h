// The statements of convert --online, one list for each engine: the capture
// (the change table and the triggers on notes), the cut-over's lock, its
// removal of the capture, and the transaction's ends. The rest of the online
// run (the copy, the catch-up, the cut-over's order) is the same on both.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/adodb.h"
#include "db/error.h"

namespace qel::engine {

// The names of what an online run adds to the database.
inline constexpr char kChangeTable[] = "qel_notes_changes";
inline constexpr const char* kChangeTriggers[] = {
    "qel_notes_changes_insert", "qel_notes_changes_update", "qel_notes_changes_delete"};

// The statements that take the capture (the triggers, then the change
// table) away, as the cut-over sends them.
std::vector<std::string> RemoveCaptureList();

enum class OnlineEngine { kEmbedded, kServer };

// The embedded engine's provider alone reads stored rows by a statement of
// its own (stored_rows.h); every other connection is the T-SQL server's.
OnlineEngine EngineOf(db::Connection& conn);

struct OnlineStatements {
  // The type of the change table's NoteID: one that holds every value that
  // notes.NoteID can hold, so that no write of the application is refused
  // by a trigger. "" where the engine takes any value in an untyped column;
  // nullopt, with the reason in `why_not`, where NoteID is not a number.
  std::optional<std::string> (*note_id_type)(db::Connection& conn, std::string& why_not);
  // The change table (its NoteID of `note_id_type`), then the triggers that
  // fill it, in one transaction begun by `begin` with the creation of
  // new_notes.
  std::vector<std::string> (*capture)(const std::string& note_id_type);
  // Bounds the session's waits for locks before `begin` of the capture
  // (whose triggers wait for the transactions open on notes, and writers
  // queue behind them); null where the engine's own wait is bounded.
  std::string (*bound_capture)(long timeout_ms);
  std::string begin;
  std::string commit;
  // Ends the transaction, whether or not the server still has it.
  std::string rollback;
  // Begins the cut-over's transaction and takes the lock that holds writers
  // off notes until its end; fails when the lock is not had within the
  // timeout (`timeout_ms`).
  std::vector<std::string> (*lock)(long timeout_ms);
  // Whether the lock statements bound their wait themselves (else the
  // cut-over's timer cancels them at the timeout).
  bool bounded_by_the_engine;
  // After the lock, or after it was not had: the session waits for locks
  // without a bound again. Empty where the bound is the connection's own.
  std::vector<std::string> end_of_bound;
  // Sent once before the first cut-over attempt, as a transaction of its
  // own that is always rolled back (a failure ignored): the test server's
  // first sp_rename in a session takes 0.3 s longer than the next ones,
  // time the cut-over would otherwise spend holding writers off.
  std::vector<std::string> warm_up;
  // What the cut-over still removes of the capture once it holds the lock.
  std::vector<std::string> remove_after_lock;
  // Whether a failure of the lock statements says the lock was not had in
  // time (as against a capture that is not what it was).
  bool (*lock_not_had)(const db::Error& e);
};

const OnlineStatements& StatementsFor(OnlineEngine engine);

// Ends the transaction, whether or not the engine still has it.
void Rollback(db::Connection& conn, const OnlineStatements& sql);
// The session waits for locks without a bound again.
void EndLockBound(db::Connection& conn, const OnlineStatements& sql);
// The engine's warm-up before the first attempt (OnlineStatements::warm_up),
// always rolled back.
void WarmUp(db::Connection& conn, const OnlineStatements& sql);

}  // namespace qel::engine
