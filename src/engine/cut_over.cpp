#include "engine/cut_over.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "conversion/qeldb_global.h"
#include "conversion/qeldb_statements.h"
#include "db/error.h"
#include "engine/catalog.h"
#include "engine/reverter.h"
#include "engine/stop.h"
#include "engine/streamer.h"

namespace qel::engine {

using namespace qeldbGlobal;
using Clock = std::chrono::steady_clock;

namespace {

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

std::int64_t Count(db::Connection& conn, const char* table) {
  const std::optional<std::int64_t> n = CountRows(conn, table);
  if (!n)
    throw db::Error(kCatalogUnread, std::string("The rows of ") + table + " could not be counted.");
  return *n;
}

}  // namespace

// The cut-over in one transaction: under the lock the last changes are
// replayed, and the swap is made only when new_notes then holds exactly as
// many rows as notes. Returns kLockNotHad when the write lock was not had in
// time and kNotWhole when the counts differ (`counts`), nothing changed in
// either case; throws when a statement fails after the lock (the
// transaction rolled back), or when the lock statements fail otherwise.
CutOverEnd CutOver(db::Connection& conn, const OnlineStatements& sql, Reporter& report,
                   const OnlineOptions& options, int attempt, Clock::duration& held, Counts& counts,
                   const KeptSchema* kept) {
  const auto timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.cut_over_timeout));
  const long timeout_ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  report.Note("convert --online: cut-over attempt " + std::to_string(attempt) + " of " +
              std::to_string(options.cut_over_attempts) + ": waiting up to " +
              SecondsText(timeout) + " for the write lock");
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
      report.Note("convert --online: cut-over attempt " + std::to_string(attempt) +
                  ": the write lock was not had after " + SecondsText(Clock::now() - asked) + " (" +
                  e.Description() + "); nothing was changed, the catch-up goes on");
      return CutOverEnd::kLockNotHad;
    }
    timer.Done();
  }
  const auto since = Clock::now();
  try {
    const std::int64_t last = Replay(conn, nullptr, kept ? &kept->copied : nullptr);
    counts = {Count(conn, kCurrentTable), Count(conn, kNewTable)};
    if (counts.notes != counts.new_notes) {
      Rollback(conn, sql);
      EndLockBound(conn, sql);
      return CutOverEnd::kNotWhole;
    }
    for (const std::string& s : sql.remove_after_lock) conn.Execute(s, db::adExecuteNoRecords);
    if (kept) {
      RenameAndKeep(conn, *kept);
    } else {
      conn.Execute(RenameStatement(kCurrentTable, kOldTable), db::adExecuteNoRecords);
      conn.Execute(RenameStatement(kNewTable, kCurrentTable), db::adExecuteNoRecords);
      for (const char* column : {kNoteID, kClassID, kTimeStamp}) {
        conn.Execute(IndexStatement(column), db::adExecuteNoRecords);
      }
    }
    if (options.revertible) CreateReverseCapture(conn, EngineOf(conn));
    conn.Execute(sql.commit, db::adExecuteNoRecords);
    held = Clock::now() - since;
    EndLockBound(conn, sql);
    report.Note("convert --online: cut-over done after waiting " + SecondsText(since - asked) +
                " for the lock; writers were held for " + SecondsText(held) + " (" +
                std::to_string(last) + " last changes replayed)");
  } catch (...) {
    Rollback(conn, sql);
    throw;
  }
  return CutOverEnd::kDone;
}

}  // namespace qel::engine
