#include "engine/streamer.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "conversion/qeldb_global.h"
#include "conversion/qeldb_notes_support.h"
#include "conversion/qeldb_statements.h"
#include "db/error.h"
#include "engine/applier.h"
#include "engine/catalog.h"
#include "engine/change_log.h"
#include "engine/note_rows.h"
#include "engine/pause.h"
#include "engine/resume_plan.h"
#include "engine/row_store.h"
#include "engine/stop.h"

namespace qel::engine {

using namespace qeldbGlobal;
using Clock = std::chrono::steady_clock;

namespace {

// Copies the rows of notes whose NoteID is in `ids` (ascending) into
// new_notes (SelectsOf reads them); `store` (per row by default) stores
// them.
std::int64_t CopyIds(db::Connection& conn, const std::vector<std::int64_t>& ids,
                     const std::vector<std::string>* columns,
                     std::unique_ptr<RowStore> store = nullptr, bool near = false) {
  std::int64_t copied = 0;
  if (ids.empty()) return 0;
  if (!store) store = OpenPerRowStore(conn, nullptr, columns);
  for (const std::string& select : SelectsOf(conn, ids, near, columns)) {
    db::Recordset source;
    source.Open(select, conn, db::adOpenDynamic, db::adLockReadOnly);
    for (; !source.Eof(); source.MoveNext()) {
      const std::optional<std::int64_t> id = WholeNoteId(source.Fields(kNoteID).GetValue());
      if (!id || !std::binary_search(ids.begin(), ids.end(), *id)) continue;
      store->Store(source);
      ++copied;
    }
    source.Close();
  }
  store->Close();
  return copied;
}

// Tells a pass done again because the write lock stayed busy, or because a
// row was deleted while it was read.
std::function<void(const db::Error&)> TellRetry(db::Connection& conn, Reporter& report,
                                                const std::string& what) {
  return [&conn, &report, what](const db::Error& e) {
    report.Note(
        std::string("convert --online: ") +
        (IsBusy(conn, e) ? "the write lock stayed busy" : "a row was deleted while it was read") +
        " (" + std::to_string(e.Number()) + ": " + e.Description() + "); " + what);
  };
}

// The batches of the copy and the catch-up.
BatchOptions BatchOptionsOf(const OnlinePace& pace) {
  BatchOptions batch;
  batch.rows = pace.batch_rows;
  batch.limiter = pace.limiter;
  batch.pacer = pace.pacer;
  batch.columns = pace.columns;
  batch.sizer = pace.sizer;
  batch.control = pace.control;
  return batch;
}

// Whether `e` is a unique key of new_notes refusing a row: the embedded
// engine's extended codes of a UNIQUE and a PRIMARY KEY constraint, SQL
// Server's of a unique constraint and a unique index.
bool IsUniqueKeyRefusal(const db::Error& e) {
  constexpr std::int64_t kEngineUnique = 2067, kEnginePrimaryKey = 1555;
  constexpr std::int64_t kServerUniqueConstraint = 2627, kServerUniqueIndex = 2601;
  const std::int64_t n = e.Number();
  return n == kEngineUnique || n == kEnginePrimaryKey || n == kServerUniqueConstraint ||
         n == kServerUniqueIndex;
}

// How many times a copy or a pass meets a unique key before the run gives
// up (each time after the changes recorded meanwhile are carried).
constexpr int kUniqueKeyAttempts = 5;

std::int64_t CopyMissingOnce(db::Connection& conn, Reporter& report, const OnlinePace& pace);

}  // namespace

void Tally::Add(const Changes& c) {
  captured += c.entries;
  odd = c.odd;
}

// One pass of the catch-up: the recorded rows deleted from new_notes and
// copied again from notes, then the entries read (only those) deleted.
// Repeating a pass cut short does it again from its start. Returns the
// NoteIDs replayed.
std::int64_t Replay(db::Connection& conn, Tally* tally, const std::vector<std::string>* columns,
                    bool locked) {
  const Changes c = ReadChanges(conn, kChangeTable);
  if (tally) tally->Add(c);
  if (c.entries == 0) return 0;
  for (const std::string& d : DeleteRowsOf(kNewTable, c.ids))
    conn.Execute(d, db::adExecuteNoRecords);
  CopyIds(conn, c.ids, columns, nullptr, locked);
  for (const std::string& d : DeleteEntriesRead(c, kChangeTable))
    conn.Execute(d, db::adExecuteNoRecords);
  return static_cast<std::int64_t>(c.ids.size());
}

// Replay for the catch-up beside the writers, paced by `pace`: the
// recorded rows deleted from new_notes, at most 500 a transaction, then
// copied again from notes a batch at a time, then the entries read deleted.
// A pass cut short (a kill, a busy lock) leaves the entries, and is done
// again from its start.
std::int64_t ReplayPaced(db::Connection& conn, Reporter& report, const OnlinePace& pace,
                         Tally& tally) {
  Changes c;
  auto in_transaction = [&](const std::string& statement) {
    if (pace.control != nullptr) pace.control->BeforeBatch();
    if (pace.pacer != nullptr) {
      pace.pacer->Before();
      pace.pacer->Begin(conn);
    } else {
      conn.BeginTrans();
    }
    try {
      conn.Execute(statement, db::adExecuteNoRecords);
      conn.CommitTrans();
    } catch (...) {
      db::ErrInfo Err;
      Err.Run([&] { conn.RollbackTrans(); });
      if (pace.pacer != nullptr) pace.pacer->After();
      throw;
    }
    if (pace.pacer != nullptr) pace.pacer->After();
  };
  const BatchOptions batch = BatchOptionsOf(pace);
  // A row that meets a unique key of new_notes (--keep-schema) meets a row
  // whose change was recorded after this pass read the changes: the pass
  // is done again from its start, with those.
  for (int attempt = 1;; ++attempt) {
    try {
      RetryWhileBusy(
          conn,
          [&] {
            c = ReadChanges(conn, kChangeTable);
            if (c.entries == 0) return;
            for (const std::string& d : DeleteRowsOf(kNewTable, c.ids)) in_transaction(d);
            std::int64_t stored = 0;
            CopyIds(conn, c.ids, pace.columns, OpenBatchedStore(conn, kNewTable, batch, stored));
            for (const std::string& d : DeleteEntriesRead(c, kChangeTable)) in_transaction(d);
          },
          TellRetry(conn, report, "the catch-up pass is done again"));
      break;
    } catch (const db::Error& e) {
      if (pace.columns == nullptr || !IsUniqueKeyRefusal(e) || attempt >= kUniqueKeyAttempts) {
        throw;
      }
      report.Note("convert --online: a row met a unique key of new_notes (" + e.Description() +
                  "); the catch-up pass is done again");
    }
  }
  tally.Add(c);
  return static_cast<std::int64_t>(c.ids.size());
}

// Creates the capture and new_notes in one transaction. Where the creation
// of the triggers waits for transactions open on notes, with writers queued
// behind it, the wait is bounded as the cut-over's is: an attempt that does
// not get the lock in time changes nothing and is tried again, up to the
// cut-over's number of attempts.
//
// A stop leaves the statements that follow it unrun (`counter` counts them):
// the transaction is then rolled back, nothing is created, and Interrupted
// tells the caller so.
void SetUpCapture(db::Connection& conn, const OnlineStatements& sql, Reporter& report,
                  const OnlineOptions& options, const std::string& note_id_type,
                  const StoreCounter& counter, const std::string& create_new_notes) {
  const auto timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.cut_over_timeout));
  const long timeout_ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  for (int attempt = 1;; ++attempt) {
    const auto asked = Clock::now();
    try {
      const std::int64_t skipped = counter.skipped;
      if (sql.bound_capture) conn.Execute(sql.bound_capture(timeout_ms), db::adExecuteNoRecords);
      conn.Execute(sql.begin, db::adExecuteNoRecords);
      for (const std::string& s : sql.capture(note_id_type)) {
        conn.Execute(s, db::adExecuteNoRecords);
      }
      conn.Execute(create_new_notes, db::adExecuteNoRecords);
      if (InterruptRequested() || counter.skipped != skipped) {
        // Before the commit: nothing is kept.
        throw Interrupted(StopSignal());
      }
      conn.Execute(sql.commit, db::adExecuteNoRecords);
      if (counter.skipped != skipped) throw Interrupted(StopSignal());
      if (sql.bound_capture) EndLockBound(conn, sql);
      return;
    } catch (const Interrupted&) {
      Rollback(conn, sql);
      throw;
    } catch (const db::Error& e) {
      Rollback(conn, sql);
      if (!sql.bound_capture) throw;
      EndLockBound(conn, sql);
      if (!sql.lock_not_had(e) || attempt >= options.cut_over_attempts) throw;
      report.Note("convert --online: the creation of the capture did not get its lock on " +
                  std::string(kCurrentTable) + " after " + SecondsText(Clock::now() - asked) +
                  " (attempt " + std::to_string(attempt) + " of " +
                  std::to_string(options.cut_over_attempts) +
                  ": a transaction is open on it); nothing was changed, it is tried again");
    }
  }
}

// The copy of the rows of notes that new_notes lacks, a batch at a time,
// paced by `pace`. Rows that notes gains or loses meanwhile are recorded,
// and the catch-up sees to them. A copy that meets a busy lock goes on from
// the rows stored.
std::int64_t CopyMissing(db::Connection& conn, Reporter& report, const OnlinePace& pace) {
  // With the keys of notes on new_notes (--keep-schema), a row may meet a
  // row copied before an application moved its unique value to the new
  // one: that change is recorded (the writer's statement committed before
  // the new row could be read), so a pass of the catch-up mends the row
  // copied before, and the copy goes on.
  for (int attempt = 1;; ++attempt) {
    try {
      return CopyMissingOnce(conn, report, pace);
    } catch (const db::Error& e) {
      if (pace.columns == nullptr || !IsUniqueKeyRefusal(e) || attempt >= kUniqueKeyAttempts) {
        throw;
      }
      report.Note("convert --online: a row met a unique key of new_notes (" + e.Description() +
                  "); the changes recorded meanwhile are carried first, then the copy goes on");
      Tally tally;
      ReplayPaced(conn, report, pace, tally);
    }
  }
}

namespace {

std::int64_t CopyMissingOnce(db::Connection& conn, Reporter& report, const OnlinePace& pace) {
  std::int64_t stored = 0;
  const BatchOptions batch = BatchOptionsOf(pace);
  RetryWhileBusy(
      conn,
      [&] {
        NoteIds notes = ReadNoteIds(conn, kCurrentTable);
        const NoteIds copied = ReadNoteIds(conn, kNewTable);
        ResumePlan plan = PlanResume(std::move(notes.ids), copied.ids, kResumeSpans);
        report.SetTotal(static_cast<std::int64_t>(plan.ids.size()));
        if (pace.control != nullptr) {
          pace.control->SetTotal(static_cast<std::int64_t>(plan.ids.size()), plan.present_count);
        }
        std::int64_t count = plan.present_count;
        if (plan.missing == 0) return;
        std::unique_ptr<RowStore> store = OpenBatchedStore(conn, kNewTable, batch, stored);
        for (const IdSpan& span : plan.spans) {
          db::Recordset source;
          source.Open(
              SelectRange(std::to_string(span.low), std::to_string(span.high), pace.columns), conn,
              db::adOpenDynamic, db::adLockReadOnly);
          for (; !source.Eof(); source.MoveNext()) {
            const std::optional<std::int64_t> id = WholeNoteId(source.Fields(kNoteID).GetValue());
            const std::optional<std::size_t> at = id ? plan.Find(*id) : std::nullopt;
            if (!at || plan.present[*at]) continue;
            store->Store(source);
            plan.present[*at] = true;
            if (++count % qeldbNotesSupport::kProgressEvery == 0) {
              report.Status("Processed " + std::to_string(count) + " notes...");
            }
          }
          source.Close();
        }
        store->Close();
      },
      TellRetry(conn, report, "the copy goes on from the rows stored"));
  return stored;
}

}  // namespace

}  // namespace qel::engine
