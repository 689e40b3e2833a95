#include "engine/cut_over.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conversion/qeldb_global.h"
#include "conversion/qeldb_statements.h"
#include "db/error.h"
#include "engine/catalog.h"
#include "engine/lock_timer.h"
#include "engine/reverter.h"
#include "engine/stop.h"
#include "engine/streamer.h"
#include "engine/throttle.h"

namespace qel::engine {

using namespace qeldbGlobal;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t Count(db::Connection& conn, const char* table) {
  const std::optional<std::int64_t> n = CountRows(conn, table);
  if (!n)
    throw db::Error(kCatalogUnread, std::string("The rows of ") + table + " could not be counted.");
  return *n;
}

constexpr const char* kIndexed[] = {kNoteID, kClassID, kTimeStamp};

// The columns of kIndexed that new_notes has its index on, by the index's
// name.
std::vector<const char*> IndexedOnNewNotes(db::Connection& conn) {
  std::string why_not;
  const std::optional<std::vector<std::string>> names = IndexNames(conn, kNewTable, why_not);
  std::vector<const char*> out;
  for (const char* column : kIndexed) {
    if (names && HasIndex(*names, column)) out.push_back(column);
  }
  return out;
}

bool Holds(const std::vector<const char*>& columns, const char* column) {
  return std::find(columns.begin(), columns.end(), column) != columns.end();
}

// The cut-over's statement for `column`, made on new_notes.
std::string IndexOnNewNotes(const char* column) {
  std::string statement = IndexStatement(column);
  const std::string on = std::string(" ON ") + kCurrentTable + "(";
  const std::size_t at = statement.find(on);
  if (at != std::string::npos) {
    statement.replace(at, on.size(), std::string(" ON ") + kNewTable + "(");
  }
  return statement;
}

}  // namespace

void IndexNewNotesAhead(db::Connection& conn, Reporter& report, const KeptSchema* kept) {
  std::vector<const char*> built;
  std::vector<std::string> names;
  try {
    built = IndexedOnNewNotes(conn);
    std::string why_not;
    names = IndexNames(conn, kNewTable, why_not).value_or(std::vector<std::string>{});
  } catch (const Interrupted&) {
    throw;
  } catch (const db::Error&) {
    return;  // the cut-over builds them, as it always could
  }
  // With the definition kept, its own indexes too, and only the conversion's
  // indexes that it makes.
  if (kept) {
    for (const KeptStep& step : kept->indexes) {
      if (HasIndex(names, step.name)) continue;
      try {
        RetryWhileBusy(conn,
                       [&] {
                         for (const std::string& s : step.statements)
                           conn.Execute(s, db::adExecuteNoRecords);
                       },
                       {});
      } catch (const Interrupted&) {
        throw;
      } catch (const db::Error& e) {
        report.Note("convert --online: " + step.what +
                    " could not be built on new_notes before "
                    "the copy (" +
                    e.Description() + "); the cut-over builds it");
      }
    }
  }
  for (const char* column : kIndexed) {
    if (Holds(built, column)) continue;
    if (kept && std::find(kept->conversion_indexes.begin(), kept->conversion_indexes.end(),
                          column) == kept->conversion_indexes.end()) {
      continue;
    }
    try {
      RetryWhileBusy(conn, [&] { conn.Execute(IndexOnNewNotes(column), db::adExecuteNoRecords); },
                     {});
    } catch (const Interrupted&) {
      throw;
    } catch (const db::Error& e) {
      report.Note(std::string("convert --online: the index ") + column +
                  " could not be built on new_notes before the copy (" + e.Description() +
                  "); the cut-over builds it");
    }
  }
}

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
  // Those built ahead are not built again under the lock.
  const std::vector<const char*> ahead = IndexedOnNewNotes(conn);
  std::vector<std::string> ahead_names;
  if (kept) {
    std::string why_not;
    ahead_names = IndexNames(conn, kNewTable, why_not).value_or(std::vector<std::string>{});
  }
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
    const std::int64_t last = Replay(conn, nullptr, kept ? &kept->copied : nullptr, true);
    counts = {Count(conn, kCurrentTable), Count(conn, kNewTable)};
    if (counts.notes != counts.new_notes) {
      Rollback(conn, sql);
      EndLockBound(conn, sql);
      return CutOverEnd::kNotWhole;
    }
    for (const std::string& s : sql.remove_after_lock) conn.Execute(s, db::adExecuteNoRecords);
    if (kept) {
      RenameAndKeep(conn, *kept, &ahead_names);
    } else {
      conn.Execute(RenameStatement(kCurrentTable, kOldTable), db::adExecuteNoRecords);
      conn.Execute(RenameStatement(kNewTable, kCurrentTable), db::adExecuteNoRecords);
      for (const char* column : kIndexed) {
        if (!Holds(ahead, column)) conn.Execute(IndexStatement(column), db::adExecuteNoRecords);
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
