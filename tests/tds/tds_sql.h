// The T-SQL server as the tests see it from outside the code under test: a
// connection of its own, straight through the driver manager and FreeTDS,
// for making fixtures and reading back what a conversion left.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "db/value.h"
#include "demo_db.h"
#include "support/tds_server.h"

namespace qel::test {

class TdsSql {
 public:
  // Connects with the server's ODBC string; throws std::runtime_error with
  // the driver's words (the password masked) when that fails.
  explicit TdsSql(const TdsServer& server);
  ~TdsSql();
  TdsSql(const TdsSql&) = delete;
  TdsSql& operator=(const TdsSql&) = delete;

  // Runs one batch; throws std::runtime_error with the server's words.
  void Exec(const std::string& sql);
  // The rows of a query: byte columns as Binary, NULL as Null, everything
  // else as Text (read as wide characters).
  std::vector<std::vector<db::Value>> Query(const std::string& sql);
  // The first column of the query's rows.
  std::vector<db::Value> Column(const std::string& sql);

  // Drops notes, new_notes and old_notes where they exist.
  void DropConversionTables();
  // Creates notes(NoteID INT, ClassID INT, Time_stamp FLOAT(53), NoteText
  // `body_type` `extra`) with `notes` in it, in order, and an index on each of
  // the three plain columns (named ix_notes_<column>).
  void CreateNotes(const std::vector<demo::Note>& notes, const std::string& body_type = "IMAGE",
                   const std::string& extra = "");
  // Adds `notes` to `table` (NoteID, ClassID, Time_stamp, NoteText), one
  // parameterised INSERT each.
  void InsertNotes(const std::string& table, const std::vector<demo::Note>& notes);

  // Which of notes, new_notes and old_notes the database has, lower case,
  // sorted (a database of the user's may hold other tables too).
  std::vector<std::string> ConversionTables();
  // The tables and triggers of the conversion and of the capture of convert
  // --online ("table notes", "trigger qel_notes_changes_insert", ...), sorted.
  std::vector<std::string> ConversionObjects();
  // The declared type of a column, lower case ("image", "ntext").
  std::string ColumnType(const std::string& table, const std::string& column);
  // The column of each index on `table`, lower case, sorted.
  std::vector<std::string> IndexedColumns(const std::string& table);
  std::int64_t Count(const std::string& table);

  // The server's own view of the sessions of a client process (FreeTDS
  // tells the server its process id): how many it has open (the test
  // server also lists ended ones, without a session id, and may leave a
  // session out while many come and go).
  std::int64_t SessionsOf(pid_t client);
  // A login of the test's own and its user in the database, made (after
  // any left by an earlier run is dropped) and dropped under the suite's
  // catalog lock (support/tds_server.h). `password` goes into the statement
  // as a literal, its quotes doubled. The server lets a session of the
  // login go a moment after its client closed it: a login still logged in
  // is dropped again, within 20 s.
  void CreateLogin(const std::string& name, const std::string& password);
  void DropLogin(const std::string& name);
  // Whether a session waits on a lock that the session `holder` (its
  // @@SPID) holds. Told by the holder, whom the test knows, and not by the
  // waiter's process: the test server's list of sessions may leave it out.
  bool WaitsOnLockOf(std::int64_t holder);

 private:
  [[noreturn]] void Fail(SQLSMALLINT type, SQLHANDLE handle, const std::string& what);

  std::string password_;
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
};

// Polls `done` every few milliseconds until it holds (true) or `bound`
// passes (false).
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::steady_clock::duration bound = std::chrono::seconds(60));

// Text of a body as the conversion writes it: its bytes read as UTF-16LE.
std::string BodyText(const db::Bytes& bytes);

}  // namespace qel::test
