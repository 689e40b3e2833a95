#include "db/sqlite/sqlite_connection.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "db/adodb.h"
#include "db/connection_string.h"
#include "db/error.h"
#include "db/sqlite/sqlite_engine.h"
#include "db/sqlite/sqlite_provider.h"
#include "db/sqlite/sqlite_recordset.h"
#include "db/sqlite/sqlite_server_statements.h"

namespace qel::db::sqlite {

SqliteConnection::~SqliteConnection() {
  // Only possible while no other connection has the file open; otherwise the
  // last of them to close finds the mode it set and leaves it.
  if (!restore_mode_.empty()) {
    sqlite3_exec(db_, ("PRAGMA journal_mode=" + restore_mode_).c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db_);
}

void SqliteConnection::Execute(std::string_view sql) {
  ReleaseReads();
  const SyncedCommits synced(db_);
  if (std::optional<RenameCall> rename = ParseRename(sql)) return Rename(*rename);
  if (std::optional<CreateIndex> ci = ParseCreateIndex(sql)) return MakeIndex(*ci);
  RunAll(sql);
}

void SqliteConnection::RunAll(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &st, &tail) != SQLITE_OK) {
      ThrowServerWordsForExistingTable(db_);
      ThrowEngine(db_);
    }
    if (st == nullptr) break;  // only blanks or comments left
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) ThrowEngine(db_);
    p = tail;
  }
}

std::optional<std::string> SqliteConnection::FindTable(const std::string& name) {
  Stmt st(db_,
          "SELECT name FROM sqlite_master WHERE type IN ('table','view') AND "
          "name = ?1 COLLATE NOCASE");
  st.Bind(1, name);
  if (!st.Step()) return std::nullopt;
  return ColumnText(st.get(), 0);
}

void SqliteConnection::Rename(const RenameCall& call) {
  const std::optional<std::string> from = FindTable(call.objname);
  if (!from) {
    throw Error(kServerObjectNotFound,
                "Either the parameter @objname is ambiguous or the claimed @objtype "
                "(OBJECT) is wrong.");
  }
  if (FindTable(call.newname)) {
    throw Error(kServerNameInUse, "Error: The new name '" + call.newname +
                                      "' is already in use as a object name and would "
                                      "cause a duplicate that is not permitted.");
  }
  RunAll("ALTER TABLE " + QuoteIdentifier(*from) + " RENAME TO " + QuoteIdentifier(call.newname));
}

void SqliteConnection::MakeIndex(const CreateIndex& ci) {
  std::vector<std::string> taken;  // engine names of every index in the database
  bool on_table = false;
  {
    Stmt st(db_, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index'");
    while (st.Step()) {
      std::string name = ColumnText(st.get(), 0);
      if (EqualsNoCase(ColumnText(st.get(), 1), ci.table) &&
          EqualsNoCase(SqliteLogicalIndexName(name), ci.name)) {
        on_table = true;
      }
      taken.push_back(std::move(name));
    }
  }
  if (on_table) {
    throw Error(kServerIndexExists,
                "The operation failed because an index or statistics "
                "with name '" +
                    ci.name + "' already exists on table '" + ci.table + "'.");
  }
  auto is_taken = [&](const std::string& n) {
    return std::any_of(taken.begin(), taken.end(),
                       [&](const std::string& t) { return EqualsNoCase(t, n); });
  };
  std::string engine_name = ci.name;
  for (int n = 1; is_taken(engine_name); ++n) engine_name = ci.name + "~" + std::to_string(n);
  RunAll(std::string("CREATE ") + (ci.unique ? "UNIQUE " : "") + "INDEX " +
         QuoteIdentifier(engine_name) + " ON " + QuoteIdentifier(ci.table) + ci.rest);
}

namespace {

// The one row of a count: a read-only recordset of one column.
class CountRecordset : public RecordsetImpl {
 public:
  CountRecordset(std::string column, std::int64_t count)
      : column_(std::move(column)), count_(count) {}
  bool Eof() override { return eof_; }
  void MoveNext() override {
    if (eof_) throw NoCurrentRow();
    eof_ = true;
  }
  void Close() override {}
  void AddNew() override { throw ReadOnly(); }
  void Update() override { throw ReadOnly(); }
  int FieldIndex(std::string_view name) override {
    if (EqualsNoCase(name, column_)) return 0;
    throw Error(errc::kItemNotFound,
                "Item cannot be found in the collection corresponding to the requested name or "
                "ordinal.");
  }
  int FieldType(int /*index*/) override { return adInteger; }
  Value GetValue(int /*index*/) override {
    if (eof_) throw NoCurrentRow();
    return Value::Integer(count_);
  }
  void SetValue(int /*index*/, const Value& /*value*/) override { throw ReadOnly(); }
  Value GetChunk(int /*index*/, long /*length*/) override {
    throw Error(errc::kNotSupported, "A count is read whole, not in pieces.");
  }
  void AppendChunk(int /*index*/, const Value& /*piece*/) override { throw ReadOnly(); }

 private:
  static Error NoCurrentRow() {
    return Error(errc::kNoCurrentRecord,
                 "Either BOF or EOF is True, or the current record has been deleted. Requested "
                 "operation requires a current record.");
  }
  static Error ReadOnly() {
    return Error(errc::kNotSupported,
                 "Current Recordset does not support updating. This may be a limitation of "
                 "the provider, or of the selected locktype.");
  }
  std::string column_;
  std::int64_t count_;
  bool eof_ = false;
};

}  // namespace

void SqliteConnection::ReleaseReads() {
  for (SqliteRecordset* rs : recordsets_) rs->ReleaseReads();
}

std::unique_ptr<RecordsetImpl> SqliteConnection::OpenRecordset(std::string_view source,
                                                               int /*cursor_type*/, int lock_type) {
  if (std::optional<CountRows> count = ParseCountRows(source)) {
    // The engine counts from its own pages, without reading a row.
    Stmt st(db_, "SELECT count(*) FROM " + QuoteIdentifier(count->table));
    const std::int64_t n = st.Step() ? sqlite3_column_int64(st.get(), 0) : 0;
    return std::make_unique<CountRecordset>(std::move(count->column), n);
  }
  return std::make_unique<SqliteRecordset>(*this, source, lock_type != adLockReadOnly);
}

}  // namespace qel::db::sqlite

namespace qel::db {

using sqlite::JournalMode;
using sqlite::PageSize;
using sqlite::SqliteConnection;

std::unique_ptr<ConnectionImpl> OpenSqlite(const ConnectionString& cs) {
  std::optional<std::string> path = cs.Get("Data Source");
  if (!path) path = cs.Get("DataSource");
  if (!path || path->empty()) {
    throw Error(SQLITE_CANTOPEN,
                "No database file was named: the embedded engine needs Data Source=<path of an "
                "existing database file>.");
  }
  // The path is named unless it holds a ';': a value that does may hold the
  // rest of a connection string, password and all.
  const std::string quoted = path->find(';') == std::string::npos
                                 ? "\"" + *path + "\""
                                 : std::string("(the file that Data Source names)");
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(*path, ec);
  if (!std::filesystem::exists(status)) {
    throw Error(SQLITE_CANTOPEN, "Cannot open database " + quoted + ": no such file.");
  }
  if (std::filesystem::is_directory(status)) {
    throw Error(SQLITE_CANTOPEN, "Cannot open database " + quoted + ": it is a directory.");
  }
  if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(*path, ec) == 0) {
    throw Error(SQLITE_NOTADB, "Cannot open database " + quoted +
                                   ": the file is empty, not a "
                                   "database.");
  }

  // Mode=Read (the classic library's read-only mode): the file is opened
  // read-only, and nothing of it changes, its journal mode included.
  const std::optional<std::string> mode = cs.Get("Mode");
  const bool read_only = mode && EqualsNoCase(*mode, "Read");

  sqlite3* db = nullptr;
  // No SQLITE_OPEN_CREATE: an existing file only. No URI names: the path is a path.
  // A connection is used by one thread at a time, so the engine need not lock
  // it on every call (NOMUTEX).
  const int rc = sqlite3_open_v2(
      path->c_str(), &db,
      (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX, nullptr);
  auto conn = std::make_unique<SqliteConnection>(db);  // closes `db` on every path
  if (rc != SQLITE_OK) {
    throw Error(sqlite3_extended_errcode(db),
                "Cannot open database " + quoted + ": " + sqlite3_errmsg(db) + ".");
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // Reading the schema tells a database from any other file.
  if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    throw Error(sqlite3_extended_errcode(db),
                "Cannot open database " + quoted + ": " + sqlite3_errmsg(db) + ".");
  }
  if (read_only) return conn;
  // Write-ahead logging lets a second connection read and write beside this
  // one. A read-only file keeps its journal mode; its first write then fails.
  // The mode is the file's own, kept in it: the one found is put back when the
  // connection is released.
  const std::string found_mode = JournalMode(db, "PRAGMA journal_mode");
  if (JournalMode(db, "PRAGMA journal_mode=WAL") == "wal" && found_mode != "wal") {
    conn->RestoreJournalModeOnClose(found_mode);
  }
  // Commits are written to the log before they return, so that a stored row
  // survives the program ending at any moment after. The log is synced to the
  // disk at each checkpoint and at each statement's commit (Execute), which
  // takes every row stored before with it; a row's own commit does not wait
  // for the disk.
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  // Each stored row is a commit of its own that rewrites at least one page in
  // the log; a checkpoint every few megabytes (the engine's default of 1000
  // pages) would sync the disk every few hundred rows. About 40 MB of log
  // between checkpoints spares most of those syncs and page copies.
  constexpr int kLogBytesBetweenCheckpoints = 40 << 20;
  sqlite3_wal_autocheckpoint(db, std::max(1000, kLogBytesBetweenCheckpoints / PageSize(db)));
  return conn;
}

}  // namespace qel::db
