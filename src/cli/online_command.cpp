#include "cli/online_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cli/convert_command.h"
#include "cli/exit_status.h"
#include "cli/interrupt.h"
#include "cli/online_copy.h"
#include "cli/online_statements.h"
#include "cli/resume_command.h"
#include "cli/resume_plan.h"
#include "cli/row_store.h"
#include "cli/tables.h"
#include "conversion/messages.h"
#include "conversion/qeldb_global.h"
#include "conversion/qeldb_notes_support.h"
#include "conversion/qeldb_statements.h"
#include "db/error.h"
#include "db/stored_rows.h"

namespace qel::cli {

namespace {

using namespace qeldbGlobal;
using Clock = std::chrono::steady_clock;

// The number of the error when the catalog cannot be read.
constexpr std::int64_t kCatalogUnread = 1;

std::vector<std::string> RemoveStatements() {
  std::vector<std::string> s;
  for (const char* trigger : kChangeTriggers) s.push_back(std::string("DROP TRIGGER ") + trigger);
  s.push_back(std::string("DROP TABLE ") + kChangeTable);
  return s;
}

void Rollback(db::Connection& conn, const OnlineStatements& sql) {
  db::ErrInfo Err;
  Err.Run([&] { conn.Execute(sql.rollback, db::adExecuteNoRecords); });
}

void WarmUp(db::Connection& conn, const OnlineStatements& sql) {
  if (sql.warm_up.empty()) return;
  try {
    for (const std::string& s : sql.warm_up) conn.Execute(s, db::adExecuteNoRecords);
  } catch (const Interrupted&) {
    Rollback(conn, sql);
    throw;
  } catch (const db::Error&) {
    // Only time is at stake.
  }
  Rollback(conn, sql);
}

void EndLockBound(db::Connection& conn, const OnlineStatements& sql) {
  for (const std::string& s : sql.end_of_bound) conn.Execute(s, db::adExecuteNoRecords);
}

// Whether the catalog holds `table`; throws when it cannot be read.
bool Exists(db::Connection& conn, const char* table) {
  std::string why_not;
  const std::optional<std::string> type = ObjectType(conn, table, why_not);
  if (!type) throw db::Error(kCatalogUnread, "The catalog could not be read: " + why_not);
  return !type->empty();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string Seconds(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ms) / 1000.0);
  return text;
}

std::string Select(const std::string& low, const std::string& high) {
  return std::string("SELECT ") + kNoteID + ", " + kClassID + ", " + kTimeStamp + ", " + kNoteText +
         " FROM " + kCurrentTable + " WHERE " + kNoteID + " BETWEEN " + low + " AND " + high;
}

// The recorded changes read: the NoteIDs, ascending, each once, and the
// entries' Seq values as runs of consecutive numbers. On a server the
// entries of a transaction still open have numbers below those of entries
// committed since, and are not read: a gap in the runs, which the deletion
// of the entries read must leave alone.
struct Changes {
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  std::int64_t entries = 0;
  std::vector<std::int64_t> ids;
};

Changes ReadChanges(db::Connection& conn) {
  Changes c;
  db::Recordset rs;
  rs.Open(std::string("SELECT Seq, NoteID FROM ") + kChangeTable + " ORDER BY Seq", conn,
          db::adOpenForwardOnly, db::adLockReadOnly);
  for (; !rs.Eof(); rs.MoveNext()) {
    const std::int64_t seq = rs.Fields("Seq").GetValue().AsInteger();
    if (!c.runs.empty() && c.runs.back().second + 1 == seq) {
      c.runs.back().second = seq;
    } else {
      c.runs.emplace_back(seq, seq);
    }
    ++c.entries;
    if (const std::optional<std::int64_t> id = WholeNoteId(rs.Fields(kNoteID).GetValue())) {
      c.ids.push_back(*id);
    }
  }
  rs.Close();
  std::sort(c.ids.begin(), c.ids.end());
  c.ids.erase(std::unique(c.ids.begin(), c.ids.end()), c.ids.end());
  return c;
}

// The statements that delete the change entries `c` holds, and only those
// (by runs of consecutive Seq values, at most 200 runs a statement).
std::vector<std::string> DeleteEntriesRead(const Changes& c) {
  constexpr std::size_t kRunsPerDelete = 200;
  std::vector<std::string> statements;
  for (std::size_t at = 0; at < c.runs.size(); at += kRunsPerDelete) {
    std::string where;
    for (std::size_t i = at; i < std::min(c.runs.size(), at + kRunsPerDelete); ++i) {
      where += std::string(where.empty() ? "" : " OR ") + "Seq BETWEEN " +
               std::to_string(c.runs[i].first) + " AND " + std::to_string(c.runs[i].second);
    }
    statements.push_back(std::string("DELETE FROM ") + kChangeTable + " WHERE " + where);
  }
  return statements;
}

// Copies the rows of notes whose NoteID is in `ids` (ascending) into
// new_notes, reading notes in one range from the first to the last (the
// recorded rows lie anywhere: a range each would read the table over and
// over); `store` (per row by default) stores them.
std::int64_t CopyIds(db::Connection& conn, const std::vector<std::int64_t>& ids,
                     std::unique_ptr<RowStore> store = nullptr) {
  std::int64_t copied = 0;
  if (ids.empty()) return 0;
  if (!store) store = OpenPerRowStore(conn);
  const std::size_t per_span = ids.size();
  for (std::size_t at = 0; at < ids.size(); at += per_span) {
    const std::size_t end = std::min(ids.size(), at + per_span);
    db::Recordset source;
    source.Open(Select(std::to_string(ids[at]), std::to_string(ids[end - 1])), conn,
                db::adOpenDynamic, db::adLockReadOnly);
    for (; !source.Eof(); source.MoveNext()) {
      const std::optional<std::int64_t> id = WholeNoteId(source.Fields(kNoteID).GetValue());
      if (!id || !std::binary_search(ids.begin() + at, ids.begin() + end, *id)) continue;
      store->Store(source);
      ++copied;
    }
    source.Close();
  }
  store->Close();
  return copied;
}

// One pass of the catch-up: the recorded rows deleted from new_notes and
// copied again from notes, then the entries read (only those) deleted.
// Repeating a pass cut short does it again from its start. Returns the
// NoteIDs replayed.
std::int64_t Replay(db::Connection& conn, std::int64_t* captured = nullptr) {
  const Changes c = ReadChanges(conn);
  if (captured) *captured += c.entries;
  if (c.entries == 0) return 0;
  constexpr std::size_t kPerDelete = 500;
  for (std::size_t at = 0; at < c.ids.size(); at += kPerDelete) {
    std::string list;
    for (std::size_t i = at; i < std::min(c.ids.size(), at + kPerDelete); ++i) {
      list += (list.empty() ? "" : ",") + std::to_string(c.ids[i]);
    }
    conn.Execute(
        std::string("DELETE FROM ") + kNewTable + " WHERE " + kNoteID + " IN (" + list + ")",
        db::adExecuteNoRecords);
  }
  CopyIds(conn, c.ids);
  for (const std::string& d : DeleteEntriesRead(c)) conn.Execute(d, db::adExecuteNoRecords);
  return static_cast<std::int64_t>(c.ids.size());
}

// Tells a pass done again because the write lock stayed busy, or because a
// row was deleted while it was read.
std::function<void(const db::Error&)> TellRetry(db::Connection& conn, Console& console,
                                                const std::string& what) {
  return [&conn, &console, what](const db::Error& e) {
    console.Note(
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
  return batch;
}

// Replay for the catch-up beside the writers, paced by `pace`: the
// recorded rows deleted from new_notes, at most 500 a transaction, then
// copied again from notes a batch at a time, then the entries read deleted.
// A pass cut short (a kill, a busy lock) leaves the entries, and is done
// again from its start.
std::int64_t ReplayPaced(db::Connection& conn, Console& console, const OnlinePace& pace,
                         std::int64_t& captured) {
  constexpr std::size_t kPerDelete = 500;
  Changes c;
  auto in_transaction = [&](const std::string& statement) {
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
  RetryWhileBusy(
      conn,
      [&] {
        c = ReadChanges(conn);
        if (c.entries == 0) return;
        for (std::size_t at = 0; at < c.ids.size(); at += kPerDelete) {
          std::string list;
          for (std::size_t i = at; i < std::min(c.ids.size(), at + kPerDelete); ++i) {
            list += (list.empty() ? "" : ",") + std::to_string(c.ids[i]);
          }
          in_transaction(std::string("DELETE FROM ") + kNewTable + " WHERE " + kNoteID + " IN (" +
                         list + ")");
        }
        std::int64_t stored = 0;
        CopyIds(conn, c.ids, OpenBatchedStore(conn, kNewTable, batch, stored));
        for (const std::string& d : DeleteEntriesRead(c)) in_transaction(d);
      },
      TellRetry(conn, console, "the catch-up pass is done again"));
  captured += c.entries;
  return static_cast<std::int64_t>(c.ids.size());
}

// Cancels the connection's statement when the lock is not had within the
// timeout, unless Done came first.
class LockTimer {
 public:
  LockTimer(db::Connection& conn, Clock::duration timeout)
      : thread_([this, &conn, timeout] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, timeout, [this] { return done_; })) {
            conn.impl().Cancel();
          }
        }) {}
  ~LockTimer() { Done(); }
  void Done() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// The cut-over in one transaction. Returns false when the write lock was not
// had in time (nothing changed); throws when a statement fails after it (the
// transaction rolled back), or when the lock statements fail otherwise.
bool CutOver(db::Connection& conn, const OnlineStatements& sql, Console& console,
             const OnlineOptions& options, int attempt, Clock::duration& held) {
  const auto timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.cut_over_timeout));
  const long timeout_ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  console.Note("convert --online: cut-over attempt " + std::to_string(attempt) + " of " +
               std::to_string(options.cut_over_attempts) + ": waiting up to " + Seconds(timeout) +
               " for the write lock");
  const auto asked = Clock::now();
  {
    // Where the engine bounds the wait itself, the timer only stops a wait
    // that outlasts that bound well (the test server acts on such a cancel
    // only once the lock is let go).
    LockTimer timer(conn, sql.bounded_by_the_engine ? timeout + std::chrono::seconds(5) : timeout);
    try {
      for (const std::string& s : sql.lock(timeout_ms)) conn.Execute(s, db::adExecuteNoRecords);
    } catch (const Interrupted&) {
      throw;
    } catch (const db::Error& e) {
      timer.Done();
      Rollback(conn, sql);
      EndLockBound(conn, sql);
      if (!sql.lock_not_had(e)) throw;
      console.Note("convert --online: cut-over attempt " + std::to_string(attempt) +
                   ": the write lock was not had after " + Seconds(Clock::now() - asked) + " (" +
                   e.Description() + "); nothing was changed, the catch-up goes on");
      return false;
    }
    timer.Done();
  }
  const auto since = Clock::now();
  try {
    const std::int64_t last = Replay(conn);
    for (const std::string& s : sql.remove_after_lock) conn.Execute(s, db::adExecuteNoRecords);
    conn.Execute(RenameStatement(kCurrentTable, kOldTable), db::adExecuteNoRecords);
    conn.Execute(RenameStatement(kNewTable, kCurrentTable), db::adExecuteNoRecords);
    for (const char* column : {kNoteID, kClassID, kTimeStamp}) {
      conn.Execute(IndexStatement(column), db::adExecuteNoRecords);
    }
    conn.Execute(sql.commit, db::adExecuteNoRecords);
    held = Clock::now() - since;
    EndLockBound(conn, sql);
    console.Note("convert --online: cut-over done after waiting " + Seconds(since - asked) +
                 " for the lock; writers were held for " + Seconds(held) + " (" +
                 std::to_string(last) + " last changes replayed)");
  } catch (...) {
    Rollback(conn, sql);
    throw;
  }
  return true;
}

// Creates the capture and new_notes in one transaction. Where the creation
// of the triggers waits for transactions open on notes, with writers queued
// behind it, the wait is bounded as the cut-over's is: an attempt that does
// not get the lock in time changes nothing and is tried again, up to the
// cut-over's number of attempts.
void SetUp(db::Connection& conn, const OnlineStatements& sql, Console& console,
           const OnlineOptions& options) {
  const auto timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.cut_over_timeout));
  const long timeout_ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  for (int attempt = 1;; ++attempt) {
    const auto asked = Clock::now();
    try {
      if (sql.bound_capture) conn.Execute(sql.bound_capture(timeout_ms), db::adExecuteNoRecords);
      conn.Execute(sql.begin, db::adExecuteNoRecords);
      for (const std::string& s : sql.capture) conn.Execute(s, db::adExecuteNoRecords);
      conn.Execute(CreateTableStatement(), db::adExecuteNoRecords);
      conn.Execute(sql.commit, db::adExecuteNoRecords);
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
      console.Note("convert --online: the creation of the capture did not get its lock on " +
                   std::string(kCurrentTable) + " after " + Seconds(Clock::now() - asked) +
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
std::int64_t Copy(db::Connection& conn, Console& console, const OnlinePace& pace) {
  std::int64_t stored = 0;
  const BatchOptions batch = BatchOptionsOf(pace);
  RetryWhileBusy(
      conn,
      [&] {
        NoteIds notes = ReadNoteIds(conn, kCurrentTable);
        const NoteIds copied = ReadNoteIds(conn, kNewTable);
        ResumePlan plan = PlanResume(std::move(notes.ids), copied.ids, kResumeSpans);
        console.SetTotal(static_cast<std::int64_t>(plan.ids.size()));
        std::int64_t count = plan.present_count;
        if (plan.missing == 0) return;
        std::unique_ptr<RowStore> store = OpenBatchedStore(conn, kNewTable, batch, stored);
        for (const IdSpan& span : plan.spans) {
          db::Recordset source;
          source.Open(Select(std::to_string(span.low), std::to_string(span.high)), conn,
                      db::adOpenDynamic, db::adLockReadOnly);
          for (; !source.Eof(); source.MoveNext()) {
            const std::optional<std::int64_t> id = WholeNoteId(source.Fields(kNoteID).GetValue());
            const std::optional<std::size_t> at = id ? plan.Find(*id) : std::nullopt;
            if (!at || plan.present[*at]) continue;
            store->Store(source);
            plan.present[*at] = true;
            if (++count % qeldbNotesSupport::kProgressEvery == 0) {
              console.Status("Processed " + std::to_string(count) + " notes...");
            }
          }
          source.Close();
        }
        store->Close();
      },
      TellRetry(conn, console, "the copy goes on from the rows stored"));
  return stored;
}

}  // namespace

std::vector<std::string> RemoveCaptureList() { return RemoveStatements(); }

int RunOnline(const std::string& connection_string, Console& console, bool quiet,
              const OnlineOptions& options) {
  const auto start = Clock::now();
  ConsoleWindowSystem window_system(console);
  auto counter = std::make_shared<StoreCounter>();
  LiveLine& live = console.live();

  db::ErrInfo Err;
  std::unique_ptr<db::Connection> oConnection;
  live.Phase("opening the connection");
  Err.Run([&] { oConnection = OpenInterruptible(connection_string, counter); });
  if (Err.Number() != 0) {
    live.Close();
    window_system.MsgBox(kCouldNotOpenConnection + Err.Description(), kMsgBoxExclamation);
    return kExitUsage;
  }
  db::Connection& conn = *oConnection;
  SetEndOfUnansweredCancel([&](int sig, bool) {
    live.Close();
    console.LastNote("Stopped by " + StopSignalName(sig) +
                     " when the server did not answer (a stalled link, or a statement waiting on a "
                     "lock of another session); notes is "
                     "unchanged. convert --online --resume goes on.");
    _exit(kExitStoppedBySignal + sig);
  });
  struct EndOfCancelReset {
    ~EndOfCancelReset() { SetEndOfUnansweredCancel(nullptr); }
  } end_of_cancel_reset;

  auto refuse = [&](const std::string& reason) {
    live.Close();
    console.Note("convert --online: " + reason + " Nothing was changed.");
    return kExitFailed;
  };
  const OnlineStatements& sql = StatementsFor(EngineOf(conn));
  bool capturing = false, set_up = false;
  const auto StoppedNote = [&](int sig) {
    live.Close();
    console.LastNote("Stopped by " + StopSignalName(sig) +
                     (set_up || capturing
                          ? ": notes is unchanged and the capture goes on. convert --online "
                            "--resume goes on."
                          : " before anything was changed."));
    return kExitStoppedBySignal + sig;
  };
  std::int64_t stored = 0, replayed = 0;
  Clock::duration held{};
  int interrupted = 0;
  bool done = false;
  try {
    capturing = Exists(conn, kChangeTable);
    const bool has_new = Exists(conn, kNewTable);
    const bool has_old = Exists(conn, kOldTable);
    if (capturing && !options.resume) {
      return refuse("an online run was cut short (its change table " + std::string(kChangeTable) +
                    " is there): convert --online --resume goes on with it.");
    }
    if (!capturing) {
      // A notes already converted (the cut-over of an earlier run committed),
      // missing or without NoteText: a plain convert says what it does there.
      bool unconverted = false;
      try {
        std::string why_not;
        if (std::unique_ptr<db::Recordset> rs = OpenForReading(conn, kCurrentTable, why_not)) {
          unconverted = rs->Fields(kNoteText).Type() != db::adLongVarWChar;
          rs->Close();
        }
      } catch (const Interrupted&) {
        throw;
      } catch (const db::Error&) {
        unconverted = false;
      }
      if (!unconverted) {
        oConnection.reset();
        live.Close();
        return RunConvert(connection_string, console, quiet);
      }
      if (has_new) {
        return refuse(
            "new_notes exists without the capture of an online run: it may lack changes made "
            "since its copy began. Finish it with convert --resume, or drop it (DROP TABLE "
            "new_notes).");
      }
      if (has_old) {
        return refuse(
            "old_notes exists: the cut-over would stop at its first rename. Rename old_notes "
            "(or drop it) first.");
      }
      NoteIds notes = ReadNoteIds(conn, kCurrentTable);
      const std::string faults = NoteIdFaults(notes);
      if (!faults.empty()) {
        return refuse(
            "convert --online needs a NoteID that names each row of notes: never NULL, a "
            "whole number, each value once. In notes, " +
            faults + ".");
      }
      SetUp(conn, sql, console, options);
      set_up = true;
    } else if (!has_new) {
      return refuse(
          "the change table of an online run is there but new_notes is not: take the "
          "capture away by hand (check prints the statements) and start again.");
    }
    // Only the embedded engine's write lock, one for the whole database and
    // without a queue, is paced; a server's writers wait in its lock queue
    // and do not meet the inserts into new_notes at all.
    const bool embedded = IsEmbedded(conn);
    LockPacer pacer(embedded);
    std::optional<RateLimiter> limiter;
    if (options.max_rate > 0) limiter.emplace(static_cast<double>(options.max_rate));
    const OnlinePace pace{options.batch_size > 0 ? options.batch_size : kOnlineBatchRows,
                          limiter ? &*limiter : nullptr, embedded ? &pacer : nullptr};
    console.Status("Starting Conversion");
    stored = Copy(conn, console, pace);
    // Catch-up until a pass leaves little, then the cut-over.
    std::int64_t captured = 0;
    live.Phase("catch-up");
    auto show = [&](const std::string& before) {
      const std::string counts = std::to_string(captured) + " changes captured, " +
                                 std::to_string(replayed) + " rows replayed";
      live.Text({before + counts, before + std::to_string(replayed) + " replayed", before});
    };
    // A pass that leaves no fewer than the one before (writers change rows
    // as fast as a pass replays them) ends it too: the cut-over replays
    // what is left.
    constexpr std::int64_t kSmall = 100;
    constexpr int kMostPasses = 1000;
    std::int64_t before = -1;
    for (int pass = 0; pass < kMostPasses; ++pass) {
      const std::int64_t n = ReplayPaced(conn, console, pace, captured);
      replayed += n;
      show("catch-up: ");
      if (n <= kSmall || (before >= 0 && n >= before)) break;
      before = n;
    }
    bool postponed_told = false, warmed = false;
    for (int attempt = 1; attempt <= options.cut_over_attempts && !done;) {
      if (InterruptRequested()) throw Interrupted(StopSignal());
      if (FileExists(options.postpone_file)) {
        if (!postponed_told) {
          console.Note("convert --online: the cut-over waits while " + options.postpone_file +
                       " exists; the catch-up goes on");
          postponed_told = true;
        }
        replayed += ReplayPaced(conn, console, pace, captured);
        show("cut-over postponed while " + options.postpone_file + " exists; ");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      live.Phase("cut-over, attempt " + std::to_string(attempt));
      if (!warmed) {
        // The changes made meanwhile are replayed before the lock.
        WarmUp(conn, sql);
        warmed = true;
        replayed += Replay(conn, &captured);
      }
      done = CutOver(conn, sql, console, options, attempt, held);
      if (!done) {
        live.Phase("catch-up");
        replayed += ReplayPaced(conn, console, pace, captured);
        show("catch-up: ");
        ++attempt;
      }
    }
  } catch (const Interrupted& e) {
    interrupted = e.signal();
  } catch (const db::Error& e) {
    // A failure that a stop caused (a read of the catalog cut short, which
    // reports itself as unread) is the stop.
    if (InterruptRequested()) return StoppedNote(StopSignal());
    live.Close();
    window_system.MsgBox(kConversionFailed + e.Description(), kMsgBoxExclamation);
    console.Result(kCompletedConversion + std::to_string(kResultOfFailedConversion));
    if (set_up || capturing) {
      console.Note(
          "convert --online: notes is unchanged and the capture goes on; once the cause is "
          "mended, convert --online --resume goes on.");
    }
    return kExitFailed;
  }
  if (interrupted != 0) return StoppedNote(interrupted);
  live.Close();
  if (!done) {
    console.Result(kCompletedConversion + std::to_string(kResultOfFailedConversion));
    console.Note("convert --online: the cut-over did not get the write lock in " +
                 std::to_string(options.cut_over_attempts) +
                 " attempts; notes is unchanged and the capture goes on. convert --online "
                 "--resume tries again.");
    return kExitFailed;
  }
  console.Status("Completed Conversion (0)");
  console.Result(kCompletedConversion + std::string("0"));
  if (!quiet) {
    console.Note("convert --online: " + std::to_string(stored) + " rows copied and " +
                 std::to_string(replayed) + " changed rows replayed in " +
                 Seconds(Clock::now() - start) + "; writers held at the cut-over for " +
                 Seconds(held));
  }
  return kExitOk;
}

}  // namespace qel::cli
