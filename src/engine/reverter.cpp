/*
 * Undoes a cut-over: the rows written to notes since then are carried back into old_notes, and the
 * tables are renamed so that the byte table is notes again. Revert runs Examine, CatchUp and
 * SwapBackWhenAllowed in that order. Passes carry rows back while writers go on; SwapBack does the
 * last of them under the write lock and renames in the same transaction. During a revert, recorded
 * entries are removed only after their rows are carried back, so a stopped run can be given again.
 * CreateReverseCapture opens the window, and Finish closes it without carrying anything.
 */
#include "engine/reverter.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "conversion/qeldb_global.h"
#include "conversion/qeldb_notes_support.h"
#include "conversion/qeldb_statements.h"
#include "db/connection_string.h"
#include "db/error.h"
#include "db/utf16.h"
#include "engine/catalog.h"
#include "engine/change_log.h"
#include "engine/lock_timer.h"
#include "engine/outcome.h"
#include "engine/rate_limit.h"
#include "engine/resume_plan.h"
#include "engine/reverse_statements.h"
#include "engine/row_store.h"
#include "engine/run_lock.h"
#include "engine/stop.h"
#include "engine/throttle.h"

namespace qel::engine {

using namespace qeldbGlobal;
using Clock = std::chrono::steady_clock;

namespace {

bool SameName(const std::string& a, const std::string& b) { return db::EqualsNoCase(a, b); }

std::string Joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : ",") + n;
  return s;
}

std::string UtcNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// An empty path counts as no file, so without a postpone file the swap back does not wait for one.
bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Field.Type of NoteText in `table`, or nullopt when it cannot be read.
std::optional<int> NoteTextTypeOf(db::Connection& conn, const char* table) {
  std::string why_not;
  std::unique_ptr<db::Recordset> rs = OpenForReading(conn, table, why_not);
  if (!rs) return std::nullopt;
  const int type = rs->Fields(kNoteText).Type();
  rs->Close();
  return type;
}

bool IsText(std::optional<int> type) {
  return type && (*type == db::adLongVarWChar || *type == db::adVarWChar ||
                  *type == db::adLongVarChar || *type == db::adVarChar);
}

// A row of notes as it goes back into old_notes.
struct BackRow {
  // One value for each name in the run's column list, in the same order; CarryBack stores them by
  // that index.
  std::vector<db::Value> values;
  db::Value body;  // bytes, or Null
};

// The body of the converted notes as the byte column takes it: a text as
// the bytes of its UTF-16LE form; bytes as they are; Null as Null.
db::Value AsBytes(const db::Value& v) {
  // The text "Hi" becomes the four bytes 48 00 69 00. An empty text becomes an empty value, not
  // Null.
  if (v.kind() == db::Value::Kind::kText) {
    const std::string wide = db::Utf8ToUtf16Le(v.AsText());
    return db::Value::Binary(db::Bytes(wide.begin(), wide.end()));
  }
  return v;
}

constexpr std::size_t kPiece = qeldbNotesSupport::kChunkSize;

// The body of the current row of `source`, read in pieces as the
// conversion reads it: Null, or the whole value (text or bytes).
db::Value ReadBody(db::Recordset& source) {
  // A Null here means that the body itself is Null; a Null from a later call only means that no
  // piece is left. An empty first piece therefore still gives an empty value.
  db::Value piece = source.Fields(kNoteText).GetChunk(static_cast<long>(kPiece));
  if (piece.IsNull()) return piece;
  std::string text;
  db::Bytes bytes;
  // Settled before the loop, because `piece` is Null when the loop ends and no longer tells the
  // kind.
  const bool is_text = piece.kind() == db::Value::Kind::kText;
  while (!piece.IsNull()) {
    if (piece.kind() == db::Value::Kind::kText) {
      text += piece.AsText();
    } else if (piece.kind() == db::Value::Kind::kBinary) {
      bytes.insert(bytes.end(), piece.AsBinary().begin(), piece.AsBinary().end());
    }
    piece = source.Fields(kNoteText).GetChunk(static_cast<long>(kPiece));
  }
  return is_text ? db::Value::Text(std::move(text)) : db::Value::Binary(std::move(bytes));
}

// Carries the rows of notes named by `ids` (ascending) into old_notes in
// the transaction at hand: the rows of old_notes with those NoteIDs
// deleted, then those notes holds (read as SelectsOf reads them; `near`
// under the swap-back's write lock) stored with `columns` and the body.
std::int64_t CarryBack(db::Connection& conn, const std::vector<std::int64_t>& ids,
                       const std::vector<std::string>& columns, bool near) {
  if (ids.empty()) return 0;
  // Deleting first lets one path serve each kind of change: an inserted row has nothing to delete,
  // an updated one is replaced, and a deleted one is not found in notes and so stays gone. It also
  // means that carrying the same ids a second time ends in the same rows instead of doubling them.
  for (const std::string& d : DeleteRowsOf(kOldTable, ids)) {
    conn.Execute(d, db::adExecuteNoRecords);
  }
  // The rows are gathered whole, and the reads closed, before old_notes is opened for writing on
  // the same connection. The bodies of all the ids given are therefore in memory at once, which
  // the batch size bounds in a pass but not in the swap back.
  std::vector<BackRow> rows;
  for (const std::string& select : SelectsOf(conn, ids, near, &columns)) {
    db::Recordset source;
    source.Open(select, conn, db::adOpenForwardOnly, db::adLockReadOnly);
    for (; !source.Eof(); source.MoveNext()) {
      const std::optional<std::int64_t> id = WholeNoteId(source.Fields(kNoteID).GetValue());
      // A row outside `ids` is passed over: its old row was not deleted above, so storing it would
      // make a second one. The binary search is why `ids` must be ascending.
      if (!id || !std::binary_search(ids.begin(), ids.end(), *id)) continue;
      BackRow r;
      for (const std::string& c : columns) r.values.push_back(source.Fields(c).GetValue());
      r.body = AsBytes(ReadBody(source));
      rows.push_back(std::move(r));
    }
    source.Close();
  }
  if (rows.empty()) return 0;
  db::Recordset target;
  target.Open(kOldTable, conn, db::adOpenDynamic, db::adLockOptimistic, db::adCmdUnspecified);
  for (const BackRow& r : rows) {
    target.AddNew();
    for (std::size_t i = 0; i < columns.size(); ++i)
      target.Fields(columns[i]).SetValue(r.values[i]);
    // A Null body gets no piece at all, which leaves NoteText Null.
    if (!r.body.IsNull()) {
      // In pieces, as the conversion stores its bodies (a first piece, even
      // an empty one, makes the value not Null).
      const db::Bytes& b = r.body.AsBinary();
      std::size_t at = 0;
      // The test comes after the body so that zero bytes still give one empty piece. A body of
      // kPiece + 1 bytes goes in two pieces, of kPiece bytes and of 1.
      do {
        const std::size_t n = std::min(b.size() - at, kPiece);
        target.Fields(kNoteText).AppendChunk(
            db::Value::Binary(db::Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                                        b.begin() + static_cast<std::ptrdiff_t>(at + n))));
        at += n;
      } while (at < b.size());
    }
    target.Update();
  }
  target.Close();
  // This can be fewer than `ids`, since a note deleted since the cut-over has no row to store.
  return static_cast<std::int64_t>(rows.size());
}

// A count that cannot be had becomes an error, so the swap back does not compare row numbers it
// does not know.
std::int64_t Count(db::Connection& conn, const char* table) {
  const std::optional<std::int64_t> n = CountRows(conn, table);
  if (!n)
    throw db::Error(kCatalogUnread, std::string("The rows of ") + table + " could not be counted.");
  return *n;
}

// Opens the connection of `command` and takes the run lock; null, with the
// exit status in `status`, when either fails (told).
std::unique_ptr<db::Connection> OpenAndLock(const std::string& connection_string, Reporter& report,
                                            RunKind kind, const std::string& command, int& status) {
  // The two failures end differently: no connection gives kExitUsage, no run lock kExitFailed.
  // `status` is written on those paths alone, so the caller sets it beforehand. A connection that
  // gets no lock is released on return.
  std::unique_ptr<db::Connection> conn;
  report.live().Phase("opening the connection");
  try {
    conn = OpenInterruptible(connection_string, std::make_shared<StoreCounter>());
  } catch (const db::Error& e) {
    report.live().Close();
    report.Note(command + ": the connection could not be opened (" + std::to_string(e.Number()) +
                ": " + e.Description() + ").");
    status = kExitUsage;
    return nullptr;
  }
  std::optional<std::string> refusal;
  try {
    // A refusal and an error while asking for the lock are both turned into a text, so one path
    // below tells either of them.
    refusal = TakeRunLock(*conn, kind);
  } catch (const db::Error& e) {
    refusal = "the lock of one run at a time could not be taken (" + std::to_string(e.Number()) +
              ": " + e.Description() + "). Nothing was changed.";
  }
  if (refusal) {
    report.live().Close();
    report.Note(command + ": " + *refusal);
    status = kExitFailed;
    return nullptr;
  }
  return conn;
}

std::string Missing(const RevertWindow& w) {
  std::string missing;
  auto add = [&](const std::string& name) { missing += (missing.empty() ? "" : ", ") + name; };
  if (!w.change_table) add(kRevertChangeTable);
  if (!w.window_table) add(kRevertWindowTable);
  for (const char* t : kRevertTriggers) {
    if (std::none_of(w.triggers.begin(), w.triggers.end(),
                     [&](const std::string& n) { return SameName(n, t); })) {
      add(t);
    }
  }
  return missing;
}

// revert, phase by phase. Each phase throws Interrupted at a stop and
// db::Error at a failure.
class RevertRun {
 public:
  // `conn`, `report` and `options` are kept as references and must outlive the run. engine_ has to
  // stay declared before sql_ and pacer_, which are initialised from it. With a max_rate of 0 or
  // less there is no limiter, and the passes do not wait.
  RevertRun(db::Connection& conn, Reporter& report, const RevertOptions& options)
      : conn_(conn),
        report_(report),
        options_(options),
        engine_(EngineOf(conn)),
        sql_(StatementsFor(engine_)),
        pacer_(engine_ == OnlineEngine::kEmbedded) {
    if (options.max_rate > 0) limiter_.emplace(static_cast<double>(options.max_rate));
  }

  // kDone means that an earlier revert already finished the work; kRefused leaves its reason in
  // refusal().
  enum class Start { kGo, kDone, kRefused };
  Start Examine();
  // Needs an Examine that returned kGo, since that fills the column list which this and the swap
  // back store by.
  void CatchUp();
  // False has two causes: the attempts ran out, and not_whole() is empty, or the row counts
  // differed, and not_whole() says how.
  bool SwapBackWhenAllowed();
  const std::string& refusal() const { return refusal_; }
  std::int64_t carried() const { return carried_; }
  Clock::duration held() const { return held_; }
  const std::string& not_whole() const { return not_whole_; }

 private:
  std::int64_t Pass();
  // After kLockNotHad another attempt may follow; kNotWhole ends the run, with the reason in
  // not_whole_.
  enum class SwapEnd { kDone, kLockNotHad, kNotWhole };
  SwapEnd SwapBack(int attempt);
  void InTransaction(const std::function<void()>& work);
  void WarmUp();
  // Of the conversion's three indexes on the text table, those that can be
  // dropped by their names.
  std::vector<const char*> DroppableIndexes();

  db::Connection& conn_;
  Reporter& report_;
  const RevertOptions& options_;
  OnlineEngine engine_;
  const OnlineStatements& sql_;
  LockPacer pacer_;
  std::optional<RateLimiter> limiter_;
  // The names as old_notes spells them, without NoteText, which travels apart as the body.
  std::vector<std::string> columns_;
  std::string refusal_, not_whole_;
  // Counts the NoteIDs worked through, not the rows stored: a deleted note counts, and a NoteID
  // recorded again for a later pass counts again.
  std::int64_t carried_ = 0;
  // From the moment the write lock was had to the commit, for the swap back that succeeded.
  Clock::duration held_{};
};

std::vector<const char*> RevertRun::DroppableIndexes() {
  std::vector<const char*> out;
  std::string why_not;
  const std::optional<std::vector<std::string>> indexes = IndexNames(conn_, kCurrentTable, why_not);
  std::vector<std::string> stored;
  if (engine_ == OnlineEngine::kServer) {
    // The test server keeps an index under the name it was made with, its
    // table's name of then among it, and finds one to drop by the table's
    // name now: one built on new_notes before the renames cannot be
    // dropped there by any name (SQL Server drops it by its own). Such an
    // index stays on the reverted table; a later convert, whose own index
    // of that name meets it on new_notes, builds its own at the cut-over.
    db::Recordset rs;
    // A table without a clustered index has a row in sys.indexes whose name is NULL, which the
    // condition leaves out.
    rs.Open(std::string("SELECT name AS name FROM sys.indexes WHERE object_id = OBJECT_ID(N'") +
                kCurrentTable + "') AND name IS NOT NULL",
            conn_, db::adOpenForwardOnly, db::adLockReadOnly);
    for (; !rs.Eof(); rs.MoveNext()) {
      const db::Value v = rs.Fields("name").GetValue();
      if (v.kind() == db::Value::Kind::kText) stored.push_back(v.AsText());
    }
    rs.Close();
  }
  for (const char* column : {kNoteID, kClassID, kTimeStamp}) {
    // When the index names could not be read, nothing is returned, so the swap back goes on
    // without dropping an index.
    if (!indexes || !HasIndex(*indexes, column)) continue;
    if (engine_ == OnlineEngine::kServer) {
      // The name looked for is the column and the table in lower case, followed by exactly 32 more
      // characters. For NoteID on new_notes that is noteidnew_notes, 15 characters, so a stored
      // name of 47. Trying to drop such an index would fail and take the whole swap back with it.
      const std::string made_on_new = db::LowerAscii(column) + db::LowerAscii(kNewTable);
      const bool unreachable = std::any_of(stored.begin(), stored.end(), [&](const std::string& n) {
        return n.size() == made_on_new.size() + 32 && n.rfind(made_on_new, 0) == 0;
      });
      if (unreachable) continue;
    }
    out.push_back(column);
  }
  return out;
}

// Only reads, so a refusal can truly say that nothing was changed. The order of the checks
// matters: a foreign table is ruled out before the window's parts are judged, and the comparison
// of columns needs the row of a window table known to be there.
RevertRun::Start RevertRun::Examine() {
  report_.live().Phase("examining");
  const RevertWindow w = FindRevertWindow(conn_);
  const bool has_old = TableExists(conn_, kOldTable);
  const bool has_reverted = TableExists(conn_, kRevertedTable);
  if (!w.foreign.empty()) {
    refusal_ = w.foreign + " Rename it, then run again.";
    return Start::kRefused;
  }
  if (!w.Any()) {
    // Without a window, this is the state that SwapBack's commit leaves: old_notes gone, the text
    // table under its new name, notes no longer text. A revert given again after it succeeded
    // therefore ends with success instead of a refusal.
    if (has_reverted && !has_old && !IsText(NoteTextTypeOf(conn_, kCurrentTable))) {
      return Start::kDone;
    }
    refusal_ =
        "no revert window is open (the reverse capture of convert --online --revertible is not "
        "there), so the writes made since a cut-over are not known.";
    return Start::kRefused;
  }
  if (!w.Whole()) {
    refusal_ = "the reverse capture is not whole (missing: " + Missing(w) +
               "), so writes made since the cut-over may not have been recorded and the "
               "revert could not be exact. finish removes what is left of it.";
    return Start::kRefused;
  }
  if (!has_old) {
    refusal_ = "old_notes is not there: there is no byte table to carry the writes back into.";
    return Start::kRefused;
  }
  if (has_reverted) {
    refusal_ = std::string("a table ") + kRevertedTable +
               " is there already; the text table would take that name: rename or drop it "
               "first.";
    return Start::kRefused;
  }
  if (!IsText(NoteTextTypeOf(conn_, kCurrentTable)) || IsText(NoteTextTypeOf(conn_, kOldTable))) {
    refusal_ = "notes does not hold text or old_notes does not hold bytes in NoteText.";
    return Start::kRefused;
  }
  const std::vector<std::string> now = ColumnNames(conn_, kCurrentTable);
  // Both sides are made by Joined, so one comparison covers names, number and order: a column
  // added, dropped or moved is refused, while a change of case alone is not.
  if (!SameName(Joined(now), w.columns)) {
    refusal_ = "notes was altered since the cut-over (its columns then: " + w.columns +
               "; now: " + Joined(now) + "), so its rows cannot be carried back exactly.";
    return Start::kRefused;
  }
  // Every column of old_notes that notes has, by name, NoteText aside.
  for (const std::string& c : ColumnNames(conn_, kOldTable)) {
    if (SameName(c, kNoteText)) continue;
    // A column that only old_notes has is left out, and a row carried back gets no value set for
    // it.
    if (std::any_of(now.begin(), now.end(), [&](const std::string& n) { return SameName(n, c); })) {
      columns_.push_back(c);
    }
  }
  for (const char* c : {kNoteID, kClassID, kTimeStamp}) {
    if (std::none_of(columns_.begin(), columns_.end(),
                     [&](const std::string& n) { return SameName(n, c); })) {
      refusal_ = std::string("old_notes or notes lacks the column ") + c + ".";
      return Start::kRefused;
    }
  }
  return Start::kGo;
}

// Runs `work` in a transaction of its own, so it must not be called inside another one. Any
// exception, a stop included, rolls back and goes on to the caller.
void RevertRun::InTransaction(const std::function<void()>& work) {
  pacer_.Before();
  pacer_.Begin(conn_);
  try {
    work();
    conn_.CommitTrans();
  } catch (...) {
    db::ErrInfo Err;
    Err.Run([&] { conn_.RollbackTrans(); });
    // Called on both ways out once the transaction has begun, so that each finished transaction is
    // matched by the pacer's Before().
    pacer_.After();
    throw;
  }
  pacer_.After();
}

// One pass beside the writers: the rows recorded carried back a batch of
// NoteIDs a transaction, then the entries read deleted. A pass cut short
// leaves the entries, and is done again from its start.
std::int64_t RevertRun::Pass() {
  const std::int64_t asked = options_.batch_size > 0 ? options_.batch_size : kOnlineBatchRows;
  // --max-rate waits between the transactions, never inside one.
  const std::int64_t batch = limiter_ ? limiter_->BatchRows(asked) : asked;
  Changes c;
  RetryWhileBusy(
      conn_,
      [&] {
        // Read again at each try, so a retry works from the change table as it stands then. `c`
        // lives outside the lambda because the count is needed after it.
        c = ReadChanges(conn_, kRevertChangeTable);
        if (c.entries == 0) return;
        // With 250 ids and a batch of 100 the parts are 0 to 99, 100 to 199 and 200 to 249;
        // std::min keeps the last one within the list.
        for (std::size_t at = 0; at < c.ids.size(); at += static_cast<std::size_t>(batch)) {
          const std::vector<std::int64_t> part(
              c.ids.begin() + static_cast<std::ptrdiff_t>(at),
              c.ids.begin() + static_cast<std::ptrdiff_t>(
                                  std::min(c.ids.size(), at + static_cast<std::size_t>(batch))));
          if (limiter_) limiter_->Wait();
          InTransaction([&] { CarryBack(conn_, part, columns_, false); });
          if (limiter_) limiter_->Stored(static_cast<std::int64_t>(part.size()));
        }
        // This has to come after the last batch is committed: were the entries deleted earlier, a
        // stop in between would lose those writes for good. The other way round costs only time,
        // since CarryBack replaces rows it carried before.
        InTransaction([&] {
          for (const std::string& d : DeleteEntriesRead(c, kRevertChangeTable)) {
            conn_.Execute(d, db::adExecuteNoRecords);
          }
        });
      },
      [this](const db::Error& e) {
        report_.Note("revert: the write lock stayed busy (" + std::to_string(e.Number()) + ": " +
                     e.Description() + "); the pass is done again");
      });
  // Added after the retries are over, so a pass that was done again is counted once.
  carried_ += static_cast<std::int64_t>(c.ids.size());
  return static_cast<std::int64_t>(c.ids.size());
}

void RevertRun::CatchUp() {
  report_.live().Phase("carrying back");
  constexpr std::int64_t kSmall = 100;
  constexpr int kMostPasses = 1000;
  // Below zero means that no pass has run yet, so the first one cannot end the loop by comparison.
  std::int64_t before = -1;
  for (int pass = 0; pass < kMostPasses; ++pass) {
    if (InterruptRequested()) throw Interrupted(StopSignal());
    const std::int64_t n = Pass();
    report_.live().Text({"carrying back: " + std::to_string(carried_) + " rows carried"});
    // Stops when little is left or the passes no longer shrink. Passes of 5000, 800 and 90 end at
    // 90; passes of 5000, 800 and 900 end at 900, since the writers then record faster than the
    // loop gains on them. What remains is left to the swap back.
    if (n <= kSmall || (before >= 0 && n >= before)) break;
    before = n;
  }
}

// One attempt, in a single transaction: take the lock, carry back the last changes, compare the
// counts, remove the capture, rename, commit. A failure in the work under the lock rolls all of it
// back, the dropped triggers included, so the window stays open and recording goes on.
RevertRun::SwapEnd RevertRun::SwapBack(int attempt) {
  // The option is in seconds and may be a fraction: 1.5 becomes 1500 ms for the engine's
  // statement.
  const auto timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options_.cut_over_timeout));
  const long timeout_ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  report_.Note("revert: swap-back attempt " + std::to_string(attempt) + " of " +
               std::to_string(options_.cut_over_attempts) + ": waiting up to " +
               SecondsText(timeout) + " for the write lock");
  const auto asked = Clock::now();
  {
    // Where the engine bounds the wait itself, the timer gets 5 seconds more, so that the engine's
    // own error comes first and the timer is the fallback.
    LockTimer timer(conn_,
                    sql_.bounded_by_the_engine ? timeout + std::chrono::seconds(5) : timeout);
    try {
      for (const std::string& s : ReverseLock(engine_, timeout_ms)) {
        conn_.Execute(s, db::adExecuteNoRecords);
      }
    } catch (const Interrupted&) {
      throw;
    } catch (const db::Error& e) {
      timer.Done();
      Rollback(conn_, sql_);
      EndLockBound(conn_, sql_);
      // Only an error that means the lock was not had leads to another attempt; any other ends the
      // revert. The transaction is rolled back first in both cases, as the lock statements may
      // have begun it.
      if (!sql_.lock_not_had(e)) throw;
      report_.Note("revert: swap-back attempt " + std::to_string(attempt) +
                   ": the write lock was not had after " + SecondsText(Clock::now() - asked) +
                   " (" + e.Description() + "); nothing was changed, the carrying back goes on");
      return SwapEnd::kLockNotHad;
    }
    // The timer bounds the wait for the lock alone; the work below is not held to it.
    timer.Done();
  }
  // Taken once the lock is had, so the wait before it is not reported as time that writers were
  // held.
  const auto since = Clock::now();
  try {
    // With writers held off, no entry can be added after this read, so it is the last one. What it
    // finds is carried in this same transaction, without batches or rate limit, because each row
    // adds to the time writers wait.
    const Changes c = ReadChanges(conn_, kRevertChangeTable);
    CarryBack(conn_, c.ids, columns_, true);
    const std::int64_t notes = Count(conn_, kCurrentTable), old = Count(conn_, kOldTable);
    // The tables must hold equally many rows before anything is dropped or renamed. They can
    // differ when a change names a NoteID that is not a whole number, since CarryBack works by
    // whole numbers; c.odd then goes into the message.
    if (notes != old) {
      Rollback(conn_, sql_);
      EndLockBound(conn_, sql_);
      not_whole_ = "with the last changes carried back, notes holds " + std::to_string(notes) +
                   " rows and old_notes " + std::to_string(old) +
                   (c.odd > 0 ? " (" + std::to_string(c.odd) +
                                    " changes name rows whose NoteID is not a whole number)"
                              : std::string()) +
                   ".";
      return SwapEnd::kNotWhole;
    }
    std::vector<std::string> triggers(std::begin(kRevertTriggers), std::end(kRevertTriggers));
    // The server's lock dropped the first trigger already.
    if (engine_ == OnlineEngine::kServer) triggers.erase(triggers.begin());
    // Done before the renames, while the name notes still means the table the triggers stand on.
    for (const std::string& s : RemoveReverseCapture(triggers, true, true)) {
      conn_.Execute(s, db::adExecuteNoRecords);
    }
    // The indexes the cut-over made on the text table go with it out of
    // the way: a later convert makes them again under the same names.
    for (const char* column : DroppableIndexes()) {
      conn_.Execute(DropIndexStatement(engine_, column, kCurrentTable), db::adExecuteNoRecords);
    }
    // notes has to give up its name before old_notes can take it. Both renames are in the one
    // transaction, so a failure of the second also undoes the first.
    conn_.Execute(RenameStatement(kCurrentTable, kRevertedTable), db::adExecuteNoRecords);
    conn_.Execute(RenameStatement(kOldTable, kCurrentTable), db::adExecuteNoRecords);
    conn_.Execute(sql_.commit, db::adExecuteNoRecords);
    held_ = Clock::now() - since;
    EndLockBound(conn_, sql_);
    // Added after the commit, so an attempt that was rolled back adds nothing.
    carried_ += static_cast<std::int64_t>(c.ids.size());
    report_.Note("revert: swap back done after waiting " + SecondsText(since - asked) +
                 " for the lock; writers were held for " + SecondsText(held_) + " (" +
                 std::to_string(c.ids.size()) + " last rows carried back)");
  } catch (...) {
    Rollback(conn_, sql_);
    throw;
  }
  return SwapEnd::kDone;
}

// A failure here is dropped, since the swap back works without it, but a stop is passed on. Each
// path that sent a statement ends in a rollback, so the trial rename does not stay.
void RevertRun::WarmUp() {
  const std::vector<std::string> statements = ReverseWarmUp(engine_);
  if (statements.empty()) return;
  try {
    for (const std::string& s : statements) conn_.Execute(s, db::adExecuteNoRecords);
  } catch (const Interrupted&) {
    Rollback(conn_, sql_);
    throw;
  } catch (const db::Error&) {
    // Only time is at stake.
  }
  Rollback(conn_, sql_);
}

bool RevertRun::SwapBackWhenAllowed() {
  bool postponed_told = false, warmed = false;
  // The loop head does not count up: only an attempt that did not get the lock uses one up.
  // Waiting for the postpone file uses none, and lasts until the file is gone or a stop is asked
  // for.
  for (int attempt = 1; attempt <= options_.cut_over_attempts;) {
    if (InterruptRequested()) throw Interrupted(StopSignal());
    // Looked at before each attempt, so a file made while one is under way takes effect at the
    // next.
    if (FileExists(options_.postpone_file)) {
      if (!postponed_told) {
        report_.Note("revert: the swap back waits while " + options_.postpone_file +
                     " exists; the carrying back goes on");
        postponed_told = true;
      }
      // Passing on keeps the rest small for the moment the file goes; the sleep limits this to
      // about five rounds a second.
      Pass();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    report_.live().Phase("swap back, attempt " + std::to_string(attempt));
    if (!warmed) {
      warmed = true;
      WarmUp();
      Pass();  // the changes made meanwhile, before the lock
    }
    const SwapEnd end = SwapBack(attempt);
    if (end == SwapEnd::kDone) return true;
    if (end == SwapEnd::kNotWhole) return false;
    // Writers went on while the attempt waited; carrying their rows back now leaves less to do
    // under the lock next time.
    Pass();
    ++attempt;
  }
  return false;
}

}  // namespace

// Stores the columns that notes has now in the window's row, which Examine later compares with
// those it finds. The statements are run one by one with no transaction begun here, so whether
// they hold together is up to the caller.
void CreateReverseCapture(db::Connection& conn, OnlineEngine engine) {
  std::string note_id_type;
  // Only the server's change table declares a type for its NoteID; for the embedded engine the
  // text stays empty and is not used.
  if (engine == OnlineEngine::kServer) {
    std::string why_not;
    const std::optional<std::string> type = StatementsFor(engine).note_id_type(conn, why_not);
    if (!type) throw db::Error(kCatalogUnread, "The reverse capture cannot be made: " + why_not);
    note_id_type = *type;
  }
  for (const std::string& s : ReverseCaptureStatements(engine, note_id_type, UtcNow(),
                                                       Joined(ColumnNames(conn, kCurrentTable)))) {
    conn.Execute(s, db::adExecuteNoRecords);
  }
}

// Only reads. A table that has one of the capture's names but other columns counts as not there
// and is described in `foreign`, which Examine and Finish look at before anything else, so that
// neither drops or reads a table that is not the capture's.
RevertWindow FindRevertWindow(db::Connection& conn) {
  RevertWindow w;
  const auto own = [&](const char* table, const std::vector<std::string>& columns) {
    const OwnTable t = FindOwnTable(conn, table, columns);
    if (t.present && !t.ours) {
      std::string list;
      for (const std::string& c : t.columns) list += (list.empty() ? "" : ", ") + c;
      w.foreign +=
          std::string(w.foreign.empty() ? "" : " ") + "a table named " + table +
          " is there that is not one of revert's (its columns: " + (list.empty() ? "none" : list) +
          ").";
    }
    return t.ours;
  };
  w.change_table = own(kRevertChangeTable, {"Seq", kNoteID});
  w.window_table = own(kRevertWindowTable, {"Since", "NotesColumns"});
  std::unique_ptr<db::Recordset> rs =
      conn.OpenSchema(db::adSchemaTriggers, {db::Value::Text(kCurrentTable)});
  std::vector<std::string> on_notes;
  for (; !rs->Eof(); rs->MoveNext())
    on_notes.push_back(TextOf(rs->Fields("TRIGGER_NAME").GetValue()));
  rs->Close();
  for (const char* ours : kRevertTriggers) {
    // The names are taken from kRevertTriggers, not as the schema spells them, so they come in the
    // fixed order and case does not matter.
    if (std::any_of(on_notes.begin(), on_notes.end(),
                    [&](const std::string& n) { return SameName(n, ours); })) {
      w.triggers.emplace_back(ours);
    }
  }
  // Read only when the table is known to be the capture's, as another's might lack these columns.
  // Without a row both texts stay empty, and Examine then finds that the columns do not match.
  if (w.window_table) {
    db::Recordset row;
    row.Open(std::string("SELECT Since, NotesColumns FROM ") + kRevertWindowTable, conn,
             db::adOpenForwardOnly, db::adLockReadOnly);
    if (!row.Eof()) {
      w.since = TextOf(row.Fields("Since").GetValue());
      w.columns = TextOf(row.Fields("NotesColumns").GetValue());
    }
    row.Close();
  }
  if (w.change_table) w.changes = CountRows(conn, kRevertChangeTable);
  return w;
}

// Failures and stops of the phases end here as a note and an exit status. Up to the swap back's
// commit notes remains the text table, so each of the messages can tell the user to give revert
// again.
int Revert(const std::string& connection_string, Reporter& report, bool quiet,
           const RevertOptions& options) {
  const auto start = Clock::now();
  int status = kExitOk;
  std::unique_ptr<db::Connection> conn =
      OpenAndLock(connection_string, report, RunKind::kRevert, "revert", status);
  if (!conn) return status;
  RevertRun run(*conn, report, options);
  bool done = false;
  try {
    switch (run.Examine()) {
      case RevertRun::Start::kRefused:
        report.live().Close();
        report.Note("revert: " + run.refusal() + " Nothing was changed.");
        return kExitFailed;
      case RevertRun::Start::kDone:
        report.live().Close();
        report.Note(std::string("revert: notes is the byte table again already (the text table "
                                "is ") +
                    kRevertedTable + "); nothing was left to do.");
        return kExitOk;
      case RevertRun::Start::kGo:
        break;
    }
    run.CatchUp();
    done = run.SwapBackWhenAllowed();
  } catch (const Interrupted& e) {
    report.live().Close();
    report.LastNote("Stopped by " + StopSignalName(e.signal()) +
                    ": notes is the text table still and the reverse capture goes on; revert "
                    "goes on when given again.");
    return kExitStoppedBySignal + e.signal();
  } catch (const db::Error& e) {
    // A stop can also show itself as a db::Error, so the request is looked at before the error is
    // told as a failure.
    if (InterruptRequested()) {
      report.live().Close();
      report.LastNote("Stopped by " + StopSignalName(StopSignal()) +
                      ": revert goes on when given again.");
      return kExitStoppedBySignal + StopSignal();
    }
    report.live().Close();
    report.Note("revert: failed (" + std::to_string(e.Number()) + ": " + e.Description() +
                "); notes is the text table still and the reverse capture goes on: revert "
                "goes on when given again.");
    return kExitFailed;
  }
  report.live().Close();
  if (!done) {
    report.Note("revert: the swap back was not made: " +
                (run.not_whole().empty()
                     ? "the write lock was not had in " +
                           std::to_string(options.cut_over_attempts) + " attempts"
                     : run.not_whole()) +
                " notes is the text table still and the reverse capture goes on; revert tries "
                "again when given again.");
    return kExitFailed;
  }
  if (!quiet) {
    report.Note("revert: " + std::to_string(run.carried()) + " rows carried back in " +
                DurationText(std::chrono::duration<double>(Clock::now() - start).count()) +
                "; writers held at the swap back for " + SecondsText(run.held()) +
                ". notes is the byte table again; the text table is kept as " + kRevertedTable +
                ".");
  }
  return kExitOk;
}

// Drops just the parts that were found, so it also clears a capture that is no longer whole, which
// revert refuses. The recorded changes go with it: afterwards revert finds no window and cannot
// carry those writes back.
int Finish(const std::string& connection_string, Reporter& report, bool quiet) {
  int status = kExitOk;
  std::unique_ptr<db::Connection> conn =
      OpenAndLock(connection_string, report, RunKind::kFinish, "finish", status);
  if (!conn) return status;
  const OnlineStatements& sql = StatementsFor(EngineOf(*conn));
  try {
    report.live().Phase("examining");
    const RevertWindow w = FindRevertWindow(*conn);
    report.live().Close();
    if (!w.foreign.empty()) {
      report.Note("finish: " + w.foreign + " Rename it, then run again. Nothing was changed.");
      return kExitFailed;
    }
    if (!w.Any()) {
      report.Note("finish: no revert window is open; nothing was changed.");
      return kExitOk;
    }
    // All the drops share one transaction, so a failure halfway leaves the window as it was, and
    // finish can be given again.
    conn->Execute(sql.begin, db::adExecuteNoRecords);
    try {
      for (const std::string& s :
           RemoveReverseCapture(w.triggers, w.change_table, w.window_table)) {
        conn->Execute(s, db::adExecuteNoRecords);
      }
      conn->Execute(sql.commit, db::adExecuteNoRecords);
    } catch (...) {
      Rollback(*conn, sql);
      throw;
    }
    if (!quiet) {
      report.Note(
          "finish: the revert window is closed: the reverse capture is removed; notes and "
          "old_notes stay as they are.");
    }
  } catch (const Interrupted& e) {
    report.live().Close();
    report.LastNote("Stopped by " + StopSignalName(e.signal()) +
                    ": finish goes on when given again.");
    return kExitStoppedBySignal + e.signal();
  } catch (const db::Error& e) {
    report.live().Close();
    report.Note("finish: failed (" + std::to_string(e.Number()) + ": " + e.Description() +
                "); finish goes on when given again.");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace qel::engine
