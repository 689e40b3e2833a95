// The embedded provider's connection: the statements it runs (sp_rename and
// CREATE INDEX answered as the server would), the commits it syncs to the
// disk, and the journal mode it puts back when released. OpenSqlite
// (sqlite_provider.h) opens one.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/error.h"
#include "db/provider.h"

namespace qel::db::sqlite {

struct CreateIndex;
struct RenameCall;

// While it lives, every commit of the connection waits until the log is on
// the disk, with all that was committed before; then rows are stored again
// without waiting (see OpenSqlite).
class SyncedCommits {
 public:
  explicit SyncedCommits(sqlite3* db) : db_(db) {
    sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  }
  ~SyncedCommits() { sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr); }
  SyncedCommits(const SyncedCommits&) = delete;
  SyncedCommits& operator=(const SyncedCommits&) = delete;

 private:
  sqlite3* db_;
};

class SqliteRecordset;

class SqliteConnection : public ConnectionImpl {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override;

  // The journal mode to put back when the connection is released.
  void RestoreJournalModeOnClose(std::string mode) { restore_mode_ = std::move(mode); }

  sqlite3* db() const { return db_; }

  // Recordsets register while open, so that a write can make them give up
  // the blob handles they read through (an open handle keeps a read
  // transaction open, and the write would not commit at once).
  void Register(SqliteRecordset* rs) { recordsets_.push_back(rs); }
  void Unregister(SqliteRecordset* rs) { std::erase(recordsets_, rs); }
  void ReleaseReads();

  void Execute(std::string_view sql) override;
  // In sqlite_transactions.cpp.
  void BeginTrans() override;
  void CommitTrans() override;
  void RollbackTrans() override;
  std::optional<std::vector<int>> ReadStoredRows(
      std::string_view table, const std::vector<std::string>& columns,
      const std::function<void(const std::vector<Value>&)>& row) override;

  // Remembers the file that `file` named when it was opened (device and
  // inode); `quoted` is how messages name it.
  void WatchPath(std::string file, std::string quoted, dev_t dev, ino_t ino);
  // Throws when the path no longer names the file that was opened (it was
  // renamed over, or removed).
  void CheckPathNamesTheFile() const;

  // The error to report for `e`, a failed write: after a full disk the
  // journal mode found at the start is put back at once, and where that
  // fails too the error says that the file stays in write-ahead-log mode.
  Error AfterWriteFailure(const Error& e);

  std::unique_ptr<RecordsetImpl> OpenRecordset(std::string_view source, int cursor_type,
                                               int lock_type) override;

  // The catalog, in sqlite_schema.cpp.
  std::vector<std::vector<Value>> SchemaRows(int schema, std::string_view table) override;
  bool StoresValue(int ado_type, const Value& value) override;
  bool RenamesViews() override;
  // sqlite3_interrupt for a statement at work; a statement waiting on a
  // lock gives up at the next round of its wait (BusyWait).
  void Cancel() override;

  // The lock of one run at a time, on byte ranges of the database file far
  // beyond any the engine locks (sqlite_run_lock.cpp).
  RunLock LockRun(int kind) override;
  RunLock RunInProgress() override;

  // The engine's busy handler: waits up to five seconds for another
  // connection's lock, in short rounds, unless cancelled.
  static int BusyWait(void* connection, int rounds);

 private:
  std::string restore_mode_;
  // Runs every statement of `sql` in turn, discarding any rows.
  void RunAll(std::string_view sql);

  // Name of the table or view called `name` in any case, if there is one.
  std::optional<std::string> FindTable(const std::string& name);

  void Rename(const RenameCall& call);

  void MakeIndex(const CreateIndex& ci);

  struct Watched {
    std::string file;
    std::string quoted;
    dev_t dev;
    ino_t ino;
  };

  // The descriptor whose locks hold the run lock, or -1; lent by the pool
  // of sqlite_run_lock.cpp and given back, unlocked, when the connection
  // closes.
  int run_fd_ = -1;
  void ReleaseRunLock();
  // A descriptor of the file that was opened (the watched path, checked to
  // name it still), or -1 with the reason.
  int OpenTheFile(int flags, std::string& why_not) const;

  sqlite3* db_;
  std::vector<SqliteRecordset*> recordsets_;
  std::optional<Watched> watched_;
  std::atomic<bool> cancelled_{false};
  std::chrono::steady_clock::time_point busy_since_{};
};

}  // namespace qel::db::sqlite
