// Transactions of the embedded provider: the rows stored between BeginTrans
// and CommitTrans reach the file in one commit, or not at all.
#include <sqlite3.h>

#include "db/sqlite/sqlite_connection.h"
#include "db/sqlite/sqlite_engine.h"

namespace qel::db::sqlite {

namespace {

void Run(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) ThrowEngine(db);
}

}  // namespace

void SqliteConnection::BeginTrans() {
  CheckPathNamesTheFile();
  ReleaseReads();
  if (sqlite3_get_autocommit(db_) == 0) {
    throw Error(errc::kNotSupported, "A transaction is already open on this connection.");
  }
  Run(db_, "BEGIN");
}

void SqliteConnection::CommitTrans() {
  ReleaseReads();
  try {
    Run(db_, "COMMIT");
  } catch (const Error& e) {
    // A commit that fails leaves the transaction open; nothing of it is kept.
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw AfterWriteFailure(e);
  }
  CheckPathNamesTheFile();
}

void SqliteConnection::RollbackTrans() {
  ReleaseReads();
  // The engine may have ended the transaction itself (a full disk).
  if (sqlite3_get_autocommit(db_) != 0) return;
  Run(db_, "ROLLBACK");
}

}  // namespace qel::db::sqlite
