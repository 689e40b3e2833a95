// What the server tells of the load a copy puts on it, and the watcher that
// holds the run back on it: the throttle query of the administrator's own,
// and SQL Server's log in use (sys.dm_db_log_space_usage) and its
// availability replicas' lag (sys.dm_hadr_database_replica_states); and the
// facts of the log that check reports (the recovery model, what the reuse
// of the log waits for).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "db/adodb.h"
#include "engine/pause.h"
#include "engine/steering.h"

namespace qel::engine {

// The statements the watcher and check run on SQL Server.
inline constexpr char kLogUsedQuery[] =
    "SELECT used_log_space_in_percent FROM sys.dm_db_log_space_usage";
inline constexpr char kReplicaLagQuery[] =
    "SELECT MAX(secondary_lag_seconds) FROM sys.dm_hadr_database_replica_states WHERE "
    "database_id = DB_ID() AND is_local = 0";
inline constexpr char kReplicasQuery[] =
    "SELECT COUNT(*) FROM sys.dm_hadr_database_replica_states WHERE database_id = DB_ID() AND "
    "is_local = 0";
inline constexpr char kLogFactsQuery[] =
    "SELECT recovery_model_desc, log_reuse_wait_desc FROM sys.databases WHERE name = DB_NAME()";

// Why the server cannot take `options`' --max-log-used or
// --max-replica-lag (the embedded engine has neither; a server without the
// view it is read from, or whose view lists no secondary replica of the
// database), in a sentence that names what it lacks; empty when it can, or
// neither is given. Reads only.
std::string ServerSignalsMissing(db::Connection& conn, const SteeringOptions& options);

// The first column of the first row of `sql` on `conn` as a number (a
// text of digits too); nullopt for no row or NULL. Throws db::Error.
std::optional<double> FirstNumber(db::Connection& conn, const std::string& sql);

// At its start and then once a second, on a connection of its own (opened
// from the run's connection string), runs the throttle query and reads the log in use and
// the replicas' lag as `options` ask, and holds `control` while one of them
// says to wait: a throttle query that returns non-zero, or that fails (its
// error said; the hold ends when it runs again and returns 0), a log or a
// lag above its limit. On the embedded engine a busy database leaves the
// last answer as it was. Each look is bounded by the server timeout of its
// connection (5 s); the destructor ends the thread within that.
class SignalWatcher {
 public:
  SignalWatcher(const std::string& connection_string, const SteeringOptions& options,
                RunControl& control);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void Run();
  void Look();
  void Throttle();
  void Limit(RunControl::Source source, const char* sql, int most, const std::string& what,
             const std::string& unit);

  std::string connection_string_;
  SteeringOptions options_;
  RunControl& control_;
  std::unique_ptr<db::Connection> conn_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::thread thread_;
};

// The log as check reports it: SQL Server's recovery model and what the
// reuse of its log waits for; nullopt when the server does not tell them
// (the embedded engine).
struct LogFacts {
  std::string recovery_model;
  std::string log_reuse_wait;
  std::optional<double> log_used_percent;  // where the server has the view
};
std::optional<LogFacts> ReadLogFacts(db::Connection& conn);

// The file of the embedded engine's main database on `conn`, or nullopt
// (a server, a database in memory).
std::optional<std::string> EmbeddedFile(db::Connection& conn);

// The bytes free on the file system that holds the embedded engine's file
// `path` (for the user), or nullopt.
std::optional<std::int64_t> FreeBytesBeside(const std::string& path);

}  // namespace qel::engine
