/*
 * Asks the server for numbers and texts and turns them into holds and releases on the run's
 * RunControl. SignalWatcher does so when built and then about once a second from its own thread,
 * on its own connection. Look opens that connection when there is none, then goes through the
 * signals asked for, each read by FirstNumber. A failed reading holds the run too, apart from a
 * busy embedded database. The mutex guards only ending_: conn_ needs no lock, because the first
 * look ends before the thread starts.
 */
#include "engine/server_signals.h"

#include <sys/statvfs.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "db/provider.h"
#include "db/stored_rows.h"
#include "engine/stop.h"
#include "engine/throttle.h"

namespace qel::engine {

namespace {

constexpr auto kEvery = std::chrono::seconds(1);
constexpr int kLookTimeout = 5;

std::string Number(double v) {
  // One decimal at most: 83.46 becomes 83.5, printed as "83.500000" and cut to "83.5"; 90 is cut
  // to "90." and then loses its point.
  const double r = std::round(v * 10) / 10;
  std::string s = std::to_string(r);
  s.erase(s.find_last_not_of('0') + 1);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The first `columns` values of the first row of `sql`, each a text or
// nullopt.
std::vector<std::optional<std::string>> FirstTexts(db::Connection& conn, const std::string& sql,
                                                   int columns) {
  auto rs = conn.impl().OpenRecordset(sql, db::adOpenForwardOnly, db::adLockReadOnly);
  std::vector<std::optional<std::string>> out(static_cast<std::size_t>(columns));
  if (!rs->Eof()) {
    for (int c = 0; c < columns; ++c) {
      const db::Value v = rs->GetValue(c);
      if (v.kind() == db::Value::Kind::kText) out[static_cast<std::size_t>(c)] = v.AsText();
    }
  }
  rs->Close();
  return out;
}

}  // namespace

std::optional<double> FirstNumber(db::Connection& conn, const std::string& sql) {
  auto rs = conn.impl().OpenRecordset(sql, db::adOpenForwardOnly, db::adLockReadOnly);
  std::optional<double> out;
  if (!rs->Eof()) {
    const db::Value v = rs->GetValue(0);
    switch (v.kind()) {
      case db::Value::Kind::kInteger:
        out = static_cast<double>(v.AsInteger());
        break;
      case db::Value::Kind::kReal:
        out = v.AsReal();
        break;
      case db::Value::Kind::kText: {
        char* end = nullptr;
        const double d = std::strtod(v.AsText().c_str(), &end);
        out = end != v.AsText().c_str() ? d : 1.0;  // a text that is not a number: wait
        break;
      }
      case db::Value::Kind::kBinary:
        // Binary counts by its length, not its content: a single zero byte still gives 1.
        out = v.AsBinary().empty() ? 0.0 : 1.0;
        break;
      // NULL leaves the result empty, as no row does, and the watcher takes either as no reason to
      // wait. MAX over no replicas ends here.
      case db::Value::Kind::kNull:
        break;
    }
  }
  rs->Close();
  return out;
}

std::string ServerSignalsMissing(db::Connection& conn, const SteeringOptions& options) {
  struct Signal {
    bool asked;
    const char* option;
    const char* sql;
    const char* view;
    bool rows_needed;  // the view must list a row (a replica) to watch
  };
  // The log's query only has to run, whatever it returns. Replicas are counted instead of their
  // lag being read, since MAX returns a row even when there is no replica.
  const Signal signals[] = {
      {options.max_log_used > 0, "--max-log-used", kLogUsedQuery, "sys.dm_db_log_space_usage",
       false},
      {options.max_replica_lag > 0, "--max-replica-lag", kReplicasQuery,
       "sys.dm_hadr_database_replica_states", true},
  };
  for (const Signal& s : signals) {
    if (!s.asked) continue;
    if (IsEmbedded(conn)) {
      return std::string(s.option) + " is for SQL Server: the embedded engine has no " + s.view +
             " (nor a log of its own to fill).";
    }
    try {
      const std::optional<double> n = FirstNumber(conn, s.sql);
      if (s.rows_needed && n.value_or(0) == 0) {
        return std::string(s.option) + " needs a secondary replica of this database in " + s.view +
               ", which lists none on this server (no availability group); it is not ignored: "
               "run without it.";
      }
    } catch (const Interrupted&) {
      // A stop goes up as it is; handled as an error below, it would be told as a view the server
      // lacks.
      throw;
    } catch (const db::Error& e) {
      return std::string(s.option) + " needs " + s.view +
             ", which this server does not answer (error " + std::to_string(e.Number()) + ": " +
             e.Description() +
             "); it is not ignored: run without it, and watch the log (check "
             "tells its recovery model and what its reuse waits for).";
    }
  }
  return {};
}

SignalWatcher::SignalWatcher(const std::string& connection_string, const SteeringOptions& options,
                             RunControl& control)
    : connection_string_(connection_string), options_(options), control_(control) {
  // The first look before the copy begins: a signal that says to wait
  // holds the run from its first batch.
  Look();
  thread_ = std::thread([this] { Run(); });
}

SignalWatcher::~SignalWatcher() {
  {
    // Set under the mutex so that the change cannot fall between the thread's test of ending_ and
    // its sleep, where the wake-up would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SignalWatcher::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ending_) {
    // The second runs from the end of a look: one that takes 2 s puts 3 s between two starts. The
    // predicate lets the destructor cut the wait short.
    wake_.wait_for(lock, kEvery, [this] { return ending_; });
    if (ending_) break;
    // Unlocked during the look, so the destructor can set ending_ while a query is still running.
    lock.unlock();
    Look();
    lock.lock();
  }
  lock.unlock();
  conn_.reset();
}

void SignalWatcher::Look() {
  if (InterruptRequested()) return;
  if (!conn_) {
    try {
      auto conn = std::make_unique<db::Connection>();
      conn->Open(connection_string_);
      conn->impl().SetServerTimeout(kLookTimeout);
      conn_ = std::move(conn);
    } catch (const db::Error& e) {
      const std::string why = "the connection of the throttles could not be opened (error " +
                              std::to_string(e.Number()) + ": " + e.Description() +
                              "); it is tried again each second";
      control_.Hold(RunControl::Source::kWatcherLink, why);
      return;
    }
    control_.Release(RunControl::Source::kWatcherLink);
  }
  // A signal that fails may drop conn_, and those after it in this look then return at once with
  // their holds unchanged. The next look reconnects and reads them again.
  if (!options_.throttle_query.empty()) Throttle();
  if (options_.max_log_used > 0) {
    Limit(RunControl::Source::kLogUsed, kLogUsedQuery, options_.max_log_used, "the log in use",
          "%");
  }
  if (options_.max_replica_lag > 0) {
    Limit(RunControl::Source::kReplicaLag, kReplicaLagQuery, options_.max_replica_lag,
          "a replica's lag", " s");
  }
}

void SignalWatcher::Throttle() {
  if (!conn_) return;  // let go by a look before this one
  try {
    const std::optional<double> v = FirstNumber(*conn_, options_.throttle_query);
    if (v && *v != 0) {
      control_.Hold(RunControl::Source::kThrottleQuery,
                    "the throttle query returned " + Number(*v));
    } else {
      control_.Release(RunControl::Source::kThrottleQuery);
    }
  } catch (const db::Error& e) {
    // The embedded engine's busy database says nothing of the load.
    if (IsBusy(*conn_, e)) return;
    conn_.reset();  // opened again at the next look: the link may be what failed
    control_.Hold(RunControl::Source::kThrottleQuery,
                  "the throttle query failed (error " + std::to_string(e.Number()) + ": " +
                      e.Description() +
                      "); the run waits until it runs again and returns 0 (it is tried each "
                      "second)");
  }
}

void SignalWatcher::Limit(RunControl::Source source, const char* sql, int most,
                          const std::string& what, const std::string& unit) {
  if (!conn_) return;  // let go by a look before this one
  try {
    const std::optional<double> v = FirstNumber(*conn_, sql);
    // Strictly above: with a limit of 80, a reading of 80 releases and 80.5 holds. No value, such
    // as the NULL lag of no replicas, releases as well.
    if (v && *v > most) {
      control_.Hold(source,
                    what + " is " + Number(*v) + unit + ", above " + std::to_string(most) + unit);
    } else {
      control_.Release(source);
    }
  } catch (const db::Error& e) {
    conn_.reset();  // opened again at the next look: the link may be what failed
    control_.Hold(source, what + " could not be read (error " + std::to_string(e.Number()) + ": " +
                              e.Description() + "); the run waits until it can be read again");
  }
}

std::optional<LogFacts> ReadLogFacts(db::Connection& conn) {
  if (IsEmbedded(conn)) return std::nullopt;
  LogFacts facts;
  try {
    const auto texts = FirstTexts(conn, kLogFactsQuery, 2);
    // No row or a NULL model means there is nothing to report; a NULL wait alone becomes an empty
    // text.
    if (!texts[0]) return std::nullopt;
    facts.recovery_model = *texts[0];
    facts.log_reuse_wait = texts[1].value_or("");
  } catch (const Interrupted&) {
    throw;
  } catch (const db::Error&) {
    return std::nullopt;
  }
  // A try of its own, so that a database error here costs only the percentage and keeps the two
  // facts already read.
  try {
    facts.log_used_percent = FirstNumber(conn, kLogUsedQuery);
  } catch (const Interrupted&) {
    throw;
  } catch (const db::Error&) {
    // A server without the view.
  }
  return facts;
}

std::optional<std::string> EmbeddedFile(db::Connection& conn) {
  // The engine's list of its databases, read as a table: the first is the
  // main one.
  std::string file;
  try {
    db::ReadStoredRows(conn, "pragma_database_list", {"file"},
                       [&](const std::vector<db::Value>& row) {
                         if (file.empty() && row.at(0).kind() == db::Value::Kind::kText) {
                           file = row[0].AsText();
                         }
                       });
  } catch (const db::Error&) {
    // An error partway also discards a name already read, so a failure and an unnamed database
    // both give nullopt.
    file.clear();
  }
  if (file.empty()) return std::nullopt;
  return file;
}

std::optional<std::int64_t> FreeBytesBeside(const std::string& path) {
  // The folder is asked about, so the file need not exist: "notes.db" gives ".", "/notes.db" gives
  // "/" and "data/notes.db" gives "data".
  std::string folder = ".";
  const std::size_t slash = path.find_last_of('/');
  if (slash == 0) {
    folder = "/";
  } else if (slash != std::string::npos) {
    folder = path.substr(0, slash);
  }
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 make 4,096,000. Both are widened
  // first so that the product is computed in 64 bits.
  return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

}  // namespace qel::engine
