/*
 * Times and measures note conversions on the embedded engine and through the SQLite3 ODBC driver,
 * then checks the results. The code has two sides. The step functions each run in a process of
 * their own, do one job on one database file and report their numbers by name. RunCase and
 * RunOdbcCase run in the parent: they prepare copies of a source file, start the steps with
 * RunStep, read the reports back by the same names and query the finished files through Db. A run
 * that reports an unexpected result, or whose rows differ, throws, so its times never reach a
 * table.
 */
#include "notes_bench_embedded.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/applier.h"
#include "conversion/qeldb_notes_support.h"
#include "conversion/window_system.h"
#include "db/adodb.h"
#include "db/utf16.h"
#include "demo_db.h"

namespace notes_bench {

namespace {

// The bench has no windows: message boxes are recorded and counted; the parent
// judges whether a run showed the ones it should.
class NoWindows : public qel::WindowSystem {
 public:
  // Returns at once, so a conversion that shows a box goes on to its end; ConvertStep reports the
  // number of boxes afterwards.
  void MsgBox(const std::string& text, int /*style*/) override { boxes.push_back(text); }
  void DoEvents() override {}
  // _Exit ends the process without running destructors, so a step that gets here reports none of
  // its numbers.
  [[noreturn]] void EndProgram() override { std::_Exit(3); }
  std::vector<std::string> boxes;
};

// SQL function utf16le_text(bytes): the bytes read as UTF-16LE by the same
// reader the provider uses for the pieces, giving text; NULL stays NULL.
void Utf16LeText(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  // The function is registered with exactly one argument, so argv[0] is there on every call.
  sqlite3_value* v = argv[0];
  if (sqlite3_value_type(v) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // The blob is fetched before its size, the order SQLite advises, since fetching may convert the
  // value and change its length. An empty blob gives a null pointer with size 0.
  const auto* data = static_cast<const unsigned char*>(sqlite3_value_blob(v));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(v));
  std::string text;
  // One 2-byte unit gives at most 3 bytes of UTF-8, and a 4-byte surrogate pair gives 4. For a
  // 200-byte body that is at most 300 bytes, and 302 are reserved.
  text.reserve(size + size / 2 + 2);  // the longest UTF-8 that `size` bytes can give
  qel::db::Utf16LeToUtf8 reader;
  reader.Append(data, size, text);
  reader.Finish(text);
  // SQLITE_TRANSIENT makes SQLite take its own copy, needed because `text` is destroyed when this
  // function returns. The length is passed, so a zero character inside a body does not end it.
  sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Removes the main file together with SQLite's side files. A -wal or -journal left from an earlier
// run could otherwise be applied to a new file of the same name. Errors go to `ec` and are
// ignored, so files that do not exist are fine.
void RemoveDatabase(const fs::path& p) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(p.string() + suffix, ec);
}

// A connection for checking finished files. It owns the handle and cannot be copied, since two
// owners would close it twice. Failures in One are thrown as runtime_error with the SQL text and
// SQLite's message.
class Db {
 public:
  explicit Db(const fs::path& p) {
    // Without SQLITE_OPEN_CREATE a missing file is an error; with it, an empty database would be
    // made and the checks would fail later with a misleading message.
    if (sqlite3_open_v2(p.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + p.string());
    }
    // Registered on this connection too, because SQL functions belong to one connection and
    // RunOdbcCase's check calls utf16le_text.
    sqlite3_create_function_v2(db_, "utf16le_text", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               Utf16LeText, nullptr, nullptr, nullptr);
  }
  // sqlite3_close refuses while a statement is still open; One finalizes its statement on every
  // path, so none is left here.
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // The first column of the first row of `sql`, as text ("" when none or NULL).
  std::string One(const std::string& sql, const std::string& bind = {}) {
    // Steps the statement once, which is also enough for a statement without rows such as ATTACH:
    // it ends with SQLITE_DONE and gives "". The caller cannot tell NULL, no row and empty text
    // apart.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    // An empty `bind` means that nothing is bound, so a ?1 in the SQL would then be NULL.
    if (!bind.empty()) sqlite3_bind_text(st, 1, bind.c_str(), -1, SQLITE_TRANSIENT);
    std::string out;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      // The pointer belongs to the statement, so the text is copied into `out` before
      // sqlite3_finalize.
      const unsigned char* t = sqlite3_column_text(st, 0);
      if (t) out = reinterpret_cast<const char*>(t);
    } else if (rc != SQLITE_DONE) {
      // Copied before the finalize, because SQLite may overwrite the message in its next call.
      const std::string msg = sqlite3_errmsg(db_);
      sqlite3_finalize(st);
      throw std::runtime_error(sql + ": " + msg);
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Both databases hold the same tables, indexes and rows after their
// conversions; returns what differs ("" when nothing does).
std::string Compare(const fs::path& ours, const fs::path& theirs, std::int64_t rows) {
  // Our file becomes schema "main" and the other one is attached as "other", so a single query can
  // join the two.
  Db db(ours);
  db.One("ATTACH ?1 AS other", theirs.string());
  for (const char* schema : {"main", "other"}) {
    const std::string s = schema;
    const std::string tables = db.One("SELECT group_concat(name, ',') FROM (SELECT name FROM " + s +
                                      ".sqlite_master WHERE type = 'table' ORDER BY name)");
    // The names come sorted. A conversion that stopped before the second rename would still show
    // new_notes here.
    if (tables != "notes,old_notes") return s + " has the tables " + tables;
    const std::string count = db.One("SELECT count(*) FROM " + s + ".notes");
    if (count != std::to_string(rows)) return s + ".notes has " + count + " rows";
  }
  // The sql column holds the text of each CREATE statement, so a difference in spacing or line
  // ends counts as a difference. That is why SetBasedStep's script spells its statements with the
  // same \r\n and layout.
  const std::string objects =
      "SELECT group_concat(type || ' ' || name || ' ' || tbl_name || ' ' || sql, ';') FROM "
      "(SELECT * FROM %s.sqlite_master ORDER BY type, name)";
  auto schema_of = [&](const char* s) {
    std::string q = objects;
    q.replace(q.find("%s"), 2, s);
    return db.One(q);
  };
  if (schema_of("main") != schema_of("other")) return "the schemas differ";
  // IS treats two NULLs as equal where = would give NULL and drop the row. The typeof test also
  // tells a text body from a blob. A row that is missing or different lowers the count below
  // `rows`.
  const std::string same = db.One(
      "SELECT count(*) FROM main.notes x JOIN other.notes y ON x.rowid = y.rowid "
      "WHERE x.NoteID IS y.NoteID AND x.ClassID IS y.ClassID AND x.Time_stamp IS y.Time_stamp "
      "AND typeof(x.NoteText) = typeof(y.NoteText) AND x.NoteText IS y.NoteText");
  if (same != std::to_string(rows)) return "only " + same + " rows are the same";
  // Two files that both kept their bodies as bytes would pass the comparison above, so this
  // confirms that decoding took place. A NULL body would fail it; MakeNote gives each row a body.
  const std::string text =
      db.One("SELECT count(*) FROM main.notes WHERE typeof(NoteText) = 'text'");
  if (text != std::to_string(rows)) return "only " + text + " bodies are text";
  return "";
}

}  // namespace

int MakeStep(const std::string& path, std::int64_t rows, std::size_t bytes) {
  // The notes come from a callback that makes row `i` on request, so this step builds no list of
  // them, which matters with 1,000,000 rows.
  qel::demo::CreateNotesDatabaseWith(path, rows,
                                     [bytes](std::int64_t i) { return MakeNote(i, bytes); });
  return 0;
}

// The SQLite3 ODBC driver takes a column declared IMAGE for character data
// (and hands its bytes out as hexadecimal text); LONGVARBINARY is its name of
// a byte column.
int MakeOdbcStep(const std::string& path, std::size_t bytes) {
  // MakeNote(0, bytes) is the first row, with NoteID 1, and it is the only one in the table.
  qel::demo::CreateNotesDatabase(path, {MakeNote(0, bytes)}, "LONGVARBINARY");
  return 0;
}

std::string SqliteConnectionString(const std::string& path) {
  return "Provider=SQLite;Data Source=" + path;
}

// The same file through the driver manager and the SQLite3 ODBC driver.
std::string OdbcConnectionString(const std::string& path) {
  // NoCreat=1 keeps the driver from creating an empty database when the file is missing.
  return "Driver={SQLite3};Database=" + path + ";NoCreat=1";
}

// The whole conversion as the dialog runs it: open, convert, release.
int ConvertStep(const std::string& connection_string, std::int64_t batch) {
  // With `batch` at 1, the default, the conversion goes through the service as in the dialog; a
  // larger value takes the engine's batched path. Both count statuses and time the copy in the
  // same way, so RunCase can hold them to the same expected numbers.
  NoWindows windows;
  long statuses = 0;
  double copied = 0;
  std::int32_t result = 0;
  // The baseline is read before the connection exists, then the peak is reset and the clock
  // started. Memory used earlier by program start-up would otherwise count as the conversion's
  // peak.
  const long baseline = StatusKb("VmRSS");
  ResetPeak();
  const Clock::time_point start = Clock::now();
  {
    qel::db::Connection connection;
    connection.Open(connection_string);
    qel::qeldbNotesSupport service(windows);
    service.OnStatus([&](const std::string& status) {
      // Each message is counted, while `copied` is overwritten by each "Processed" message and so
      // ends as the time of the last one. It stays 0 if none comes.
      ++statuses;
      // The last progress message comes with the last row stored.
      if (status.rfind("Processed ", 0) == 0) copied = Seconds(start);
    });
    if (batch > 1) {
      // convert --batch-size: the same phases, the rows a batch at a time.
      qel::engine::BatchOptions options;
      options.rows = batch;
      // Filled by the call through its last argument; the value is not used in this step.
      std::int64_t stored = 0;
      result = qel::engine::RunBatchedConversion(
          connection, windows,
          [&](const std::string& status) {
            ++statuses;
            if (status.rfind("Processed ", 0) == 0) copied = Seconds(start);
          },
          options, stored);
    } else {
      result = service.ConvertRecordsetToText(connection);
    }
  }
  // Read after the block has closed, so `seconds` includes releasing the service and the
  // connection. The part beyond copy_seconds is what follows the last row: renames, indexes and
  // release.
  const double seconds = Seconds(start);
  Report("copy_seconds", copied);
  Report("seconds", seconds);
  Report("baseline_kb", baseline);
  Report("peak_kb", StatusKb("VmHWM"));
  Report("result", static_cast<long>(result));
  Report("statuses", statuses);
  Report("boxes", static_cast<long>(windows.boxes.size()));
  for (const std::string& box : windows.boxes)
    std::fprintf(stderr, "message box: %s\n", box.c_str());
  // Returns 0 even when the conversion itself failed; the parent decides from "result", "statuses"
  // and "boxes".
  return 0;
}

// A database administrator's script for the same conversion, on the engine
// with the provider's journal mode and the strictest commit setting.
int SetBasedStep(const std::string& path) {
  // The order matters: notes must give up its name before new_notes can take it, and the indexes
  // are made last, on the table that is then called notes. Compare expects the resulting schema
  // text to equal the provider's, character for character.
  static const char* const kScript[] = {
      ("CREATE TABLE new_notes(\r\n"
       "    NoteID INT NOT NULL\r\n"
       ",   ClassID INT NOT NULL\r\n"
       ",   Time_stamp FLOAT(53) NOT NULL\r\n"
       ",   NoteText NTEXT\r\n"
       ")\r\n"),
      ("INSERT INTO new_notes(NoteID, ClassID, Time_stamp, NoteText) "
       "SELECT NoteID, ClassID, Time_stamp, utf16le_text(NoteText) FROM notes"),
      "ALTER TABLE \"notes\" RENAME TO \"old_notes\"",
      "ALTER TABLE \"new_notes\" RENAME TO \"notes\"",
      // The names the provider gives, since old_notes keeps the plain ones.
      "CREATE INDEX \"NoteID~1\" ON \"notes\"(NoteID)\r\n",
      "CREATE INDEX \"ClassID~1\" ON \"notes\"(ClassID)\r\n",
      "CREATE INDEX \"Time_stamp~1\" ON \"notes\"(Time_stamp)\r\n",
  };
  const long baseline = StatusKb("VmRSS");
  ResetPeak();
  const Clock::time_point start = Clock::now();
  sqlite3* db = nullptr;
  // Holds `db` by reference because the handle is opened only later. The message is read before
  // the close, which would free it; closing a null handle does nothing.
  auto fail = [&db](const char* what) {
    std::fprintf(stderr, "set-based: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
    sqlite3_close(db);
    return 1;
  };
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    return fail("open");
  }
  // Waits up to 5 seconds for a lock instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  // With synchronous=FULL in WAL mode the log is synced to disk at each commit, a cost that
  // belongs in the measured time.
  for (const char* setting : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
    if (sqlite3_exec(db, setting, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(setting);
  }
  if (sqlite3_create_function_v2(db, "utf16le_text", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 Utf16LeText, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail("function");
  }
  // No BEGIN surrounds the loop, so each statement commits by itself; the INSERT ... SELECT stores
  // all rows in one transaction.
  for (const char* statement : kScript) {
    if (sqlite3_exec(db, statement, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail(statement);
    }
  }
  // Closing the last connection moves the WAL's content into the main file, so it is done before
  // the time is taken, just as ConvertStep includes its release. If it fails the handle is still
  // valid, and `fail` can read its message.
  if (sqlite3_close(db) != SQLITE_OK) return fail("close");
  const double seconds = Seconds(start);
  Report("seconds", seconds);
  Report("baseline_kb", baseline);
  Report("peak_kb", StatusKb("VmHWM"));
  return 0;
}

// What the ODBC driver itself holds for the same copy: the calls the provider
// makes for one row, with this program's own part cut down to one fixed
// buffer of one piece. The plain columns are bound by value, the body goes to
// SQLPutData as wide characters piece by piece as it is read.
int OdbcDriverStep(const std::string& path) {
  const long baseline = StatusKb("VmRSS");
  ResetPeak();
  const Clock::time_point start = Clock::now();
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT source = SQL_NULL_HSTMT, ddl = SQL_NULL_HSTMT, insert = SQL_NULL_HSTMT;
  // Tries the handles from the insert statement to the connection and prints the first diagnostic
  // record found. The environment is not among them, so a failure there gives only the plain
  // message.
  auto fail = [&](const char* what) {
    SQLCHAR state[6] = {}, message[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    const std::pair<SQLSMALLINT, SQLHANDLE> handles[] = {{SQL_HANDLE_STMT, insert},
                                                         {SQL_HANDLE_STMT, source},
                                                         {SQL_HANDLE_STMT, ddl},
                                                         {SQL_HANDLE_DBC, dbc}};
    for (const auto& [type, handle] : handles) {
      if (handle != SQL_NULL_HANDLE &&
          SQL_SUCCEEDED(
              SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length))) {
        std::fprintf(stderr, "odbc driver: %s failed: [%s] %s\n", what, state, message);
        return 1;
      }
    }
    std::fprintf(stderr, "odbc driver: %s failed\n", what);
    return 1;
  };
  // ODBC declares its input strings as non-const SQLCHAR*, hence the casts.
  auto text = [](const char* sql) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)); };
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return fail("env");
  // The ODBC version has to be set before a connection handle is allocated; the driver manager
  // refuses the allocation otherwise.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  const std::string cs = OdbcConnectionString(path);
  if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, text(cs.c_str()), SQL_NTS, nullptr, 0, nullptr,
                                      SQL_DRIVER_NOPROMPT))) {
    return fail("connect");
  }
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &source);
  // Set before the statement runs, because the cursor type cannot be changed once the cursor is
  // open.
  SQLSetStmtAttr(source, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_DYNAMIC), 0);
  SQLSetStmtAttr(source, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_READ_ONLY),
                 0);
  if (!SQL_SUCCEEDED(SQLExecDirect(
          source, text("SELECT NoteID, ClassID, Time_stamp, NoteText FROM notes"), SQL_NTS))) {
    return fail("select");
  }
  // The source statement keeps its cursor open until the last row, so the CREATE TABLE and the
  // INSERT each need a handle of their own.
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &ddl);
  if (!SQL_SUCCEEDED(SQLExecDirect(ddl,
                                   text("CREATE TABLE new_notes(NoteID INT NOT NULL, ClassID INT "
                                        "NOT NULL, Time_stamp FLOAT(53) NOT NULL, NoteText "
                                        "NTEXT)"),
                                   SQL_NTS))) {
    return fail("create table");
  }
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &insert);
  if (!SQL_SUCCEEDED(SQLPrepare(insert,
                                text("INSERT INTO new_notes (NoteID, ClassID, Time_stamp, "
                                     "NoteText) VALUES (?, ?, ?, ?)"),
                                SQL_NTS))) {
    return fail("prepare");
  }
  // These variables are bound by address and read at each SQLExecute. SQLGetData writes the row's
  // values straight into them, so the parameters are bound once for all rows.
  SQLBIGINT note_id = 0, class_id = 0;
  double time_stamp = 0;
  // `plain_ind` stays 0, which marks the three plain values as not NULL; the loop reads its own
  // indicators into `ind`.
  SQLLEN plain_ind = 0, at_exec = SQL_DATA_AT_EXEC;
  SQLBindParameter(insert, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &note_id, 0,
                   &plain_ind);
  SQLBindParameter(insert, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &class_id, 0,
                   &plain_ind);
  SQLBindParameter(insert, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &time_stamp, 0,
                   &plain_ind);
  // The 4 is not an address but a token that SQLParamData hands back for a parameter sent in
  // pieces. `at_exec` is read at execution, so the loop can set another length for each row.
  SQLBindParameter(insert, 4, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR, 0, 0,
                   reinterpret_cast<SQLPOINTER>(4), 0, &at_exec);
  static unsigned char piece[qel::qeldbNotesSupport::kChunkSize];
  long rows = 0;
  // `rows` goes up only after a row has been stored, since each failure inside the loop returns at
  // once.
  for (SQLRETURN rc; SQL_SUCCEEDED(rc = SQLFetch(source)); ++rows) {
    SQLLEN ind = 0;
    SQLGetData(source, 1, SQL_C_SBIGINT, &note_id, 0, &ind);
    SQLGetData(source, 2, SQL_C_SBIGINT, &class_id, 0, &ind);
    SQLGetData(source, 3, SQL_C_DOUBLE, &time_stamp, 0, &ind);
    // The first piece tells the body's whole length, which this driver wants
    // before the first piece is put.
    rc = SQLGetData(source, 4, SQL_C_BINARY, piece, sizeof piece, &ind);
    // A body longer than the buffer gives SQL_SUCCESS_WITH_INFO, which counts as success here; the
    // rest is read in the loop below.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return fail("get data");
    const bool is_null = rc == SQL_NO_DATA || ind == SQL_NULL_DATA;
    if (!is_null && ind == SQL_NO_TOTAL) return fail("body length");
    // The macro encodes the length as -length - 100, so a body of 16,777,216 bytes gives
    // -16,777,316. With SQL_NULL_DATA the execution asks for no data and the piece loop is
    // skipped.
    at_exec = is_null ? SQL_NULL_DATA : SQL_LEN_DATA_AT_EXEC(ind);
    SQLRETURN executed = SQLExecute(insert);
    if (executed == SQL_NEED_DATA) {
      SQLPOINTER token = nullptr;
      // This first call selects the body parameter, the only one sent in pieces. The second call,
      // after the last piece, finds none left and completes the INSERT, so its return value is the
      // statement's result.
      if (SQLParamData(insert, &token) != SQL_NEED_DATA) return fail("param data");
      for (;;) {
        // `ind` is the length that was left before the read. With a buffer of P bytes and a body
        // of 2.5 P it is 2.5 P, 1.5 P and 0.5 P, so pieces of P, P and 0.5 P are put. A body of
        // exactly P ends after one piece.
        const bool more = ind > static_cast<SQLLEN>(sizeof piece);
        const SQLLEN got = more ? static_cast<SQLLEN>(sizeof piece) : ind;
        if (!SQL_SUCCEEDED(SQLPutData(insert, piece, got))) return fail("put data");
        if (!more) break;
        rc = SQLGetData(source, 4, SQL_C_BINARY, piece, sizeof piece, &ind);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) return fail("get data");
      }
      executed = SQLParamData(insert, &token);
    }
    if (!SQL_SUCCEEDED(executed)) return fail("store");
  }
  // Statements go first, then the connection is closed and freed, then the environment: ODBC
  // refuses to free a handle that others still depend on. This release is part of the time
  // reported.
  SQLFreeHandle(SQL_HANDLE_STMT, insert);
  SQLFreeHandle(SQL_HANDLE_STMT, ddl);
  SQLFreeHandle(SQL_HANDLE_STMT, source);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  Report("seconds", Seconds(start));
  Report("baseline_kb", baseline);
  Report("peak_kb", StatusKb("VmHWM"));
  Report("rows", rows);
  return 0;
}

// Makes the source once and gives each of the `repeat` runs fresh copies for three conversions:
// plain, batched and set-based. Times are reported as medians, memory as the highest value of all
// runs.
CaseResult RunCase(const Case& c, const fs::path& dir, int repeat, bool keep) {
  fs::create_directories(dir);
  const fs::path source = dir / "source.db";
  const fs::path ours = dir / "converted.db";
  const fs::path theirs = dir / "set-based.db";
  // Files may be left in a directory used before, and the make step should start from nothing.
  for (const fs::path& p : {source, ours, theirs}) RemoveDatabase(p);

  std::fprintf(stderr, "%s: making %lld rows of %zu bytes...\n", c.id,
               static_cast<long long>(c.rows), c.body_bytes);
  RunStep({"--make", source.string(), std::to_string(c.rows), std::to_string(c.body_bytes)});

  std::vector<double> ours_s, theirs_s, batched_s;
  double peak = 0, above = 0, theirs_above = 0, batched_above = 0;
  for (int i = 0; i < repeat; ++i) {
    // fs::copy_file throws when the target exists, so the files of the previous run go first. Only
    // the main file is copied, so the source must hold all its rows without a -wal beside it.
    RemoveDatabase(ours);
    RemoveDatabase(theirs);
    fs::copy_file(source, ours);
    fs::copy_file(source, theirs);

    const StepResult r = RunStep({"--convert", ours.string()});
    // Integer division: a row count below kProgressEvery gives 0 + 2 = 2. Another count than this
    // means that the run stopped early or took another path.
    const long expected_statuses =
        static_cast<long>(c.rows / qel::qeldbNotesSupport::kProgressEvery) + 2;
    if (r.Number("result") != 0 || r.Number("boxes") != 0 ||
        r.Number("statuses") != static_cast<double>(expected_statuses)) {
      throw std::runtime_error(std::string(c.id) + ": the conversion did not complete cleanly");
    }
    ours_s.push_back(r.Number("seconds"));
    // `peak` is the whole resident size of the process; `above` takes off the baseline and so
    // leaves what the conversion added.
    peak = std::max(peak, Mib(r.Number("peak_kb")));
    above = std::max(above, Mib(r.Number("peak_kb") - r.Number("baseline_kb")));

    // The batched run reuses the same file name, so from here on `ours` is the batched result, and
    // that is what Compare sees below.
    RemoveDatabase(ours);
    fs::copy_file(source, ours);
    const StepResult b = RunStep({"--convert", ours.string(), std::to_string(kEmbeddedBatch)});
    if (b.Number("result") != 0 || b.Number("boxes") != 0 ||
        b.Number("statuses") != static_cast<double>(expected_statuses)) {
      throw std::runtime_error(std::string(c.id) + ": the batched conversion did not complete");
    }
    batched_s.push_back(b.Number("seconds"));
    batched_above = std::max(batched_above, Mib(b.Number("peak_kb") - b.Number("baseline_kb")));

    const StepResult s = RunStep({"--set-based", theirs.string()});
    theirs_s.push_back(s.Number("seconds"));
    theirs_above = std::max(theirs_above, Mib(s.Number("peak_kb") - s.Number("baseline_kb")));

    // Compared once, outside the timed steps; later runs repeat the same steps on copies of the
    // same source.
    if (i == 0) {
      const std::string diff = Compare(ours, theirs, c.rows);
      if (!diff.empty()) throw std::runtime_error(std::string(c.id) + ": " + diff);
    }
    std::fprintf(stderr,
                 "%s: run %d: ours %.3f s, batched %.3f s, set-based %.3f s, peak %.1f MiB\n", c.id,
                 i + 1, ours_s.back(), batched_s.back(), theirs_s.back(), Mib(r.Number("peak_kb")));
  }
  if (!keep) {
    for (const fs::path& p : {source, ours, theirs}) RemoveDatabase(p);
    std::error_code ec;
    // Removes the directory only if it is empty; a failure is ignored. After an exception the
    // files stay here, and Main removes the whole work directory unless --keep was given.
    fs::remove(dir, ec);
  }
  // The values are matched to CaseResult's fields by position, so a change in the order there must
  // be made here too. `&c` stays valid because the cases are static constants.
  return {&c,    Median(ours_s), Median(theirs_s),  peak,
          above, theirs_above,   Median(batched_s), batched_above};
}

// Runs the conversion and the bare driver once each on copies of one source, with no repeats,
// since these cases are about memory.
OdbcResult RunOdbcCase(const OdbcCase& c, const fs::path& dir, bool keep) {
  fs::create_directories(dir);
  const fs::path source = dir / "source.db";
  const fs::path ours = dir / "converted.db";
  const fs::path driver = dir / "driver.db";
  for (const fs::path& p : {source, ours, driver}) RemoveDatabase(p);
  std::fprintf(stderr, "%s: making one note of %zu bytes...\n", c.id, c.body_bytes);
  RunStep({"--make-odbc", source.string(), std::to_string(c.body_bytes)});
  fs::copy_file(source, ours);
  fs::copy_file(source, driver);

  // The engine has no sp_rename: the run copies the row, then stops at the
  // first rename with -1 and one message box.
  const StepResult r = RunStep({"--convert-odbc", ours.string()});
  // Here -1 with one box is the expected end, so a run that returned 0 would be rejected as well.
  if (r.Number("result") != -1 || r.Number("boxes") != 1 || r.Number("statuses") != 2) {
    throw std::runtime_error(std::string(c.id) + ": the conversion did not copy the row");
  }
  const StepResult d = RunStep({"--odbc-driver", driver.string()});
  if (d.Number("rows") != 1) throw std::runtime_error(std::string(c.id) + ": no row copied");

  Db db(ours);
  // Compare cannot be used: the renames did not happen, so both files still hold notes and
  // new_notes.
  db.One("ATTACH ?1 AS other", driver.string());
  // The two copies must equal each other and also the source body decoded by utf16le_text;
  // otherwise two copies wrong in the same way would pass. The table has one row, so the count
  // must be 1.
  const std::string same = db.One(
      "SELECT count(*) FROM main.new_notes x JOIN other.new_notes y ON x.rowid = y.rowid "
      "JOIN main.notes n ON n.rowid = x.rowid WHERE typeof(x.NoteText) = 'text' "
      "AND x.NoteText IS y.NoteText AND x.NoteText IS utf16le_text(n.NoteText)");
  if (same != "1") throw std::runtime_error(std::string(c.id) + ": the copies differ");

  if (!keep) {
    for (const fs::path& p : {source, ours, driver}) RemoveDatabase(p);
    std::error_code ec;
    fs::remove(dir, ec);
  }
  std::fprintf(stderr, "%s: ours %.3f s, peak %.1f MiB\n", c.id, r.Number("seconds"),
               Mib(r.Number("peak_kb")));
  // Both figures are above their own process's baseline, so their difference shows what our side
  // adds to the driver's share.
  return {&c, r.Number("seconds"), Mib(r.Number("peak_kb") - r.Number("baseline_kb")),
          Mib(d.Number("peak_kb") - d.Number("baseline_kb"))};
}

}  // namespace notes_bench
