#include "db/sqlite/sqlite_connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "db/adodb.h"
#include "db/connection_string.h"
#include "db/error.h"
#include "db/sqlite/sqlite_engine.h"
#include "db/sqlite/sqlite_provider.h"
#include "db/sqlite/sqlite_recordset.h"
#include "db/sqlite/sqlite_select.h"
#include "db/sqlite/sqlite_server_statements.h"

namespace qel::db::sqlite {

int SqliteConnection::BusyWait(void* connection, int rounds) {
  constexpr auto kLongest = std::chrono::milliseconds(5000);
  // Short sleeps first, as the engine's own handler takes them: a lock held
  // for a moment is had a moment after it is let go. Then 10 ms a round.
  constexpr int kRoundMs[] = {1, 2, 5, 10};
  constexpr int kRounds = static_cast<int>(sizeof kRoundMs / sizeof kRoundMs[0]);
  auto* self = static_cast<SqliteConnection*>(connection);
  const auto now = std::chrono::steady_clock::now();
  if (rounds == 0) self->busy_since_ = now;
  if (self->cancelled_.exchange(false) || now - self->busy_since_ >= kLongest) return 0;
  sqlite3_sleep(kRoundMs[std::min(rounds, kRounds - 1)]);
  return 1;
}

void SqliteConnection::Cancel() {
  cancelled_ = true;
  sqlite3_interrupt(db_);
}

SqliteConnection::~SqliteConnection() {
  ReleaseRunLock();
  // Only possible while no other connection has the file open; otherwise the
  // last of them to close finds the mode it set and leaves it.
  if (!restore_mode_.empty()) {
    sqlite3_exec(db_, ("PRAGMA journal_mode=" + restore_mode_).c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db_);
}

void SqliteConnection::Execute(std::string_view sql) {
  CheckPathNamesTheFile();
  ReleaseReads();
  try {
    const SyncedCommits synced(db_);
    if (std::optional<RenameCall> rename = ParseRename(sql)) {
      Rename(*rename);
    } else if (std::optional<CreateIndex> ci = ParseCreateIndex(sql)) {
      MakeIndex(*ci);
    } else {
      RunAll(sql);
    }
  } catch (const Error& e) {
    throw AfterWriteFailure(e);
  }
  CheckPathNamesTheFile();
}

void SqliteConnection::WatchPath(std::string file, std::string quoted, dev_t dev, ino_t ino) {
  watched_ = Watched{std::move(file), std::move(quoted), dev, ino};
}

void SqliteConnection::CheckPathNamesTheFile() const {
  if (!watched_) return;
  struct stat now {};
  if (::stat(watched_->file.c_str(), &now) == 0 && now.st_dev == watched_->dev &&
      now.st_ino == watched_->ino) {
    return;
  }
  throw Error(SQLITE_CANTOPEN,
              "The database " + watched_->quoted +
                  " was replaced during the run: the path no longer names the file that was "
                  "opened, so what was written went to a file that is no longer there. Nothing "
                  "more is written; look at the file the path names now before running again.");
}

Error SqliteConnection::AfterWriteFailure(const Error& e) {
  if ((e.Number() & 0xFF) != SQLITE_FULL || restore_mode_.empty()) return e;
  // The journal mode found at the start is put back at once, while the
  // failure is reported; it takes the log's pages into the file, which may
  // need the room that is missing.
  ReleaseReads();
  if (JournalMode(db_, ("PRAGMA journal_mode=" + restore_mode_).c_str()) == restore_mode_) {
    restore_mode_.clear();
    return e;
  }
  return Error(e.Number(), e.Description() +
                               ". The database stays in write-ahead-log mode, with its files "
                               "ending in \"-wal\" and \"-shm\" beside it: its journal mode \"" +
                               restore_mode_ +
                               "\" could not be put back. Once there is room again, PRAGMA "
                               "journal_mode=" +
                               Upper(restore_mode_) + " puts it back.");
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
  CheckPathNamesTheFile();
  if (std::optional<CountRows> count = ParseCountRows(source)) {
    // The engine counts from its own pages, without reading a row.
    Stmt st(db_, "SELECT count(*) FROM " + QuoteIdentifier(count->table));
    const std::int64_t n = st.Step() ? sqlite3_column_int64(st.get(), 0) : 0;
    return std::make_unique<CountRecordset>(std::move(count->column), n);
  }
  if (std::optional<SelectQuery> query = ParseSelect(source)) {
    return std::make_unique<SqliteRecordset>(*this, query->table, false, &*query);
  }
  return std::make_unique<SqliteRecordset>(*this, source, lock_type != adLockReadOnly);
}

}  // namespace qel::db::sqlite

namespace qel::db {

using sqlite::JournalMode;
using sqlite::PageSize;
using sqlite::SqliteConnection;

namespace {

// A file: URI of the provider's own making for `path`, with every byte
// outside the unreserved set percent-encoded, so that nothing in the path
// (a "?", a "#", a "%") is read as a parameter.
std::string FileUri(const std::filesystem::path& path, std::string_view parameters) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xF]);
    }
  }
  return uri + "?" + std::string(parameters);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether the file's header marks it as a database with a write-ahead log.
bool HeaderSaysWal(const std::string& path) {
  unsigned char header[20] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, header, sizeof header);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof header) && header[18] == 2 && header[19] == 2;
}

}  // namespace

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
  // The path is a file's name, never a URI: the engine reads a name that
  // begins with "file:" as one, and an absolute path never does.
  const std::filesystem::path absolute = std::filesystem::absolute(*path, ec);
  if (ec) {
    throw Error(SQLITE_CANTOPEN, "Cannot open database " + quoted + ": " + ec.message() + ".");
  }
  const std::string file = absolute.string();

  // Mode=Read (the classic library's read-only mode): the file is opened
  // read-only, nothing of it changes, its journal mode included, and no file
  // is left beside it that was not there.
  const std::optional<std::string> mode = cs.Get("Mode");
  const bool read_only = mode && EqualsNoCase(*mode, "Read");

  // A database with a write-ahead log is read through the log's index, the
  // "-shm" file, which the engine creates (with an empty "-wal") when it is
  // missing and writes into when it is there, even on a read-only
  // connection. So a read-only look opens such a file in one of two ways:
  // - without a log, or with an empty log and no index, everything is in the
  //   file itself: it is read as a file that does not change (no locks, no
  //   index). A program that starts writing it during the look may make the
  //   look see a mix of before and after.
  // - with both a log and its index, the index is opened read-only
  //   (readonly_shm): the engine reads the log without writing anything,
  //   beside a writer too.
  // A log that holds changes but has lost its index cannot be read without
  // creating one: that is refused before reading.
  std::string open_name = file;
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  if (read_only && HeaderSaysWal(file)) {
    const std::string wal = file + "-wal", shm = file + "-shm";
    const bool has_wal = Exists(wal), has_shm = Exists(shm);
    const bool empty_wal = has_wal && std::filesystem::file_size(wal, ec) == 0 && !ec;
    if (!has_wal || (empty_wal && !has_shm)) {
      open_name = FileUri(absolute, "mode=ro&immutable=1");
    } else if (has_shm) {
      open_name = FileUri(absolute, "mode=ro&readonly_shm=1");
    } else {
      throw Error(SQLITE_READONLY_CANTINIT,
                  "Cannot read database " + quoted +
                      " without writing beside it: its write-ahead log (the file of the same "
                      "name ending in \"-wal\") holds changes that are not in the file yet, and "
                      "the log's index (ending in \"-shm\") is missing. "
                      "The engine must create that index to read the log, and a read-only look "
                      "leaves no file behind. Open the database once for writing (a convert "
                      "does) so that the log is folded into the file, then look again.");
    }
    flags |= SQLITE_OPEN_URI;
  }

  struct stat before {};
  const bool known_before = ::stat(file.c_str(), &before) == 0;
  sqlite3* db = nullptr;
  // No SQLITE_OPEN_CREATE: an existing file only. A connection is used by one
  // thread at a time, so the engine need not lock it on every call (NOMUTEX).
  const int rc = sqlite3_open_v2(open_name.c_str(), &db, flags, nullptr);
  auto conn = std::make_unique<SqliteConnection>(db);  // closes `db` on every path
  if (rc != SQLITE_OK) {
    throw Error(sqlite3_extended_errcode(db),
                "Cannot open database " + quoted + ": " + sqlite3_errmsg(db) + ".");
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_handler(db, &SqliteConnection::BusyWait, conn.get());
  // From here on the open may wait on a lock of another session.
  const OpenInProgress opening(*conn);
  // Reading the schema tells a database from any other file.
  if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    const int code = sqlite3_extended_errcode(db);
    if (code == SQLITE_READONLY_ROLLBACK) {
      throw Error(code, "Cannot read database " + quoted +
                            " without writing to it: its rollback journal (the file of the same "
                            "name ending in \"-journal\") holds a write that was cut short, and "
                            "the engine must roll that back into "
                            "the file before the file can be read, which a read-only look does "
                            "not do. Open the database once for writing (a convert does) so "
                            "that the write is rolled back, then look again.");
    }
    throw Error(code, "Cannot open database " + quoted + ": " + sqlite3_errmsg(db) + ".");
  }
  // The file that was opened, to notice when the path comes to name another.
  struct stat after {};
  if (known_before && ::stat(file.c_str(), &after) == 0 && after.st_dev == before.st_dev &&
      after.st_ino == before.st_ino) {
    conn->WatchPath(file, quoted, after.st_dev, after.st_ino);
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
