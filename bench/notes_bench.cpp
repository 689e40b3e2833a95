// notes_bench: speed and memory of the whole conversion on the embedded engine,
// beside the engine's own set-based copy of the same data.
//
// For each case the program makes a "notes" table in a temporary directory and
// copies the file. One copy is converted by qeldbNotesSupport through the data
// access layer, exactly as the dialog runs it; the other by a hand-written
// script: the same CREATE TABLE, one INSERT INTO new_notes SELECT ... that
// decodes the bodies with the same UTF-16LE reader (db/utf16.h) registered as
// an SQL function, then the same two renames and three indexes. Both results
// are compared row by row, and one line of a markdown table is printed.
//
// Two memory cases go through the ODBC provider instead: one note on the same
// engine, reached through the driver manager and the SQLite3 ODBC driver, and
// the same copy made by the driver alone, so that the two peaks tell the
// driver's own share from ours.
//
// Every step (making the table, converting, the script) runs in a process of
// its own: this program started again with an internal mode argument. So the
// peak resident memory reported for a step belongs to that step alone; its
// baseline is the process's resident size just before the connection opens.
//
//   notes_bench [--all] [--repeat N] [--case ID]... [--dir DIR] [--keep]
//
// The T-SQL case (tds-20k-2k) runs the conversion through FreeTDS against the
// server of the TDS_HOST, TDS_PORT, TDS_DB, TDS_USER and TDS_PASS variables,
// or else against the test server beside the project, started for the run.
// It drops and creates notes, new_notes, old_notes and qel_* tables there.
// Beside the conversion it times the same rows stored by one parameterised
// INSERT each (the single-row floor) and the server's own INSERT ... SELECT
// from a text twin of notes, counts the requests each sends (a preloaded
// library counts the messages written to the socket) and measures the peak
// memory of the driver alone making the provider's calls.
//
// --all adds the long cases (1,000,000 rows and the 256 MB note); --repeat
// runs each conversion N times on fresh copies and reports the median time;
// --case picks cases by id (see kCases and kOdbcCases); --dir is where the databases go
// (default: the system's temporary directory); --keep leaves them there.
#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversion/qeldb_notes_support.h"
#include "conversion/window_system.h"
#include "db/adodb.h"
#include "db/utf16.h"
#include "demo_db.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Cases

struct Case {
  const char* id;
  const char* label;
  std::int64_t rows;
  std::size_t body_bytes;  // UTF-16LE bytes of each note body; even
  bool long_case;          // only with --all
};

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

constexpr Case kCases[] = {
    {"10k-200", "10,000 x 200 B", 10'000, 200, false},
    {"100k-200", "100,000 x 200 B", 100'000, 200, false},
    {"1m-200", "1,000,000 x 200 B", 1'000'000, 200, true},
    {"100k-2k", "100,000 x 2 KB", 100'000, 2 * kKiB, false},
    {"10k-64k", "10,000 x 64 KB", 10'000, 64 * kKiB, false},
    {"1-256m", "1 x 256 MB", 1, 256 * kMiB, true},
};

// Memory cases through the ODBC provider: one note, converted on the same
// engine reached through the driver manager and the SQLite3 ODBC driver, and
// the same copy made by the driver alone (OdbcDriverStep).
struct OdbcCase {
  const char* id;
  const char* label;
  std::size_t body_bytes;
};

constexpr OdbcCase kOdbcCases[] = {
    {"odbc-16m", "1 x 16 MB", 16 * kMiB},
    {"odbc-64m", "1 x 64 MB", 64 * kMiB},
};

// Note bodies cycle through this text, each row starting at another place:
// mostly ASCII, with accented Latin, Japanese and a character outside the
// basic plane (a surrogate pair in UTF-16).
constexpr char kSampleText[] =
    "Called the customer about the delivery date; they agreed to Thursday. "
    "Caf\xc3\xa9 cr\xc3\xa8me \xc3\xa0 la fa\xc3\xa7"
    "ade, Stra\xc3\x9f"
    "e, \xc3\x85ngstr\xc3\xb6m. "
    "\xe4\xbc\x9a\xe8\xad\xb0\xe3\x81\xae\xe3\x83\xa1\xe3\x83\xa2\xef\xbc\x9a"
    "\xe6\x9d\xa5\xe9\x80\xb1\xe3\x81\xae\xe4\xba\x88\xe5\xae\x9a\xe3\x80\x82 "
    "Party planning \xf0\x9f\x8e\x89 went well, cake ordered for Friday. ";

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

const std::u16string& SampleUnits() {
  static const std::u16string units = [] {
    const std::string wide = qel::db::Utf8ToUtf16Le(kSampleText);
    std::u16string u;
    for (std::size_t i = 0; i + 1 < wide.size(); i += 2) {
      u.push_back(static_cast<char16_t>(static_cast<unsigned char>(wide[i]) |
                                        (static_cast<unsigned char>(wide[i + 1]) << 8)));
    }
    return u;
  }();
  return units;
}

// `bytes` bytes of UTF-16LE text for row `row`, never cutting a surrogate pair.
qel::db::Bytes MakeBody(std::int64_t row, std::size_t bytes) {
  const std::u16string& s = SampleUnits();
  qel::db::Bytes out(bytes);
  std::size_t k = static_cast<std::size_t>(row * 7919) % s.size();
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    char16_t u = s[k];
    k = k + 1 == s.size() ? 0 : k + 1;
    if ((i == 0 && IsLowSurrogate(u)) || (i + 2 == bytes && IsHighSurrogate(u))) u = u' ';
    out[i] = static_cast<unsigned char>(u & 0xFF);
    out[i + 1] = static_cast<unsigned char>(u >> 8);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Memory of this process

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  const std::size_t n = std::strlen(key);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > n && line.compare(0, n, key) == 0 && line[n] == ':') {
      return std::atol(line.c_str() + n + 1);
    }
  }
  return -1;
}

// Lets the peak resident size (VmHWM) start again from the present size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// What a step reports to the parent: one "key=value" line each on stdout.
void Report(const char* key, const std::string& value) {
  std::printf("%s=%s\n", key, value.c_str());
}
void Report(const char* key, double value) { Report(key, std::to_string(value)); }
void Report(const char* key, long value) { Report(key, std::to_string(value)); }

// ---------------------------------------------------------------------------
// Steps, each run in a process of its own

qel::demo::Note MakeNote(std::int64_t i, std::size_t bytes) {
  return {i + 1, i % 7 + 1, 45000.0 + 0.25 * static_cast<double>(i), MakeBody(i, bytes)};
}

int MakeStep(const std::string& path, std::int64_t rows, std::size_t bytes) {
  qel::demo::CreateNotesDatabaseWith(path, rows,
                                     [bytes](std::int64_t i) { return MakeNote(i, bytes); });
  return 0;
}

// The SQLite3 ODBC driver takes a column declared IMAGE for character data
// (and hands its bytes out as hexadecimal text); LONGVARBINARY is its name of
// a byte column.
int MakeOdbcStep(const std::string& path, std::size_t bytes) {
  qel::demo::CreateNotesDatabase(path, {MakeNote(0, bytes)}, "LONGVARBINARY");
  return 0;
}

// The bench has no windows: message boxes are recorded and counted; the parent
// judges whether a run showed the ones it should.
class NoWindows : public qel::WindowSystem {
 public:
  void MsgBox(const std::string& text, int /*style*/) override { boxes.push_back(text); }
  void DoEvents() override {}
  [[noreturn]] void EndProgram() override { std::_Exit(3); }
  std::vector<std::string> boxes;
};

std::string SqliteConnectionString(const std::string& path) {
  return "Provider=SQLite;Data Source=" + path;
}

// The same file through the driver manager and the SQLite3 ODBC driver.
std::string OdbcConnectionString(const std::string& path) {
  return "Driver={SQLite3};Database=" + path + ";NoCreat=1";
}

// The whole conversion as the dialog runs it: open, convert, release.
int ConvertStep(const std::string& connection_string) {
  NoWindows windows;
  long statuses = 0;
  double copied = 0;
  std::int32_t result = 0;
  const long baseline = StatusKb("VmRSS");
  ResetPeak();
  const Clock::time_point start = Clock::now();
  {
    qel::db::Connection connection;
    connection.Open(connection_string);
    qel::qeldbNotesSupport service(windows);
    service.OnStatus([&](const std::string& status) {
      ++statuses;
      // The last progress message comes with the last row stored.
      if (status.rfind("Processed ", 0) == 0) copied = Seconds(start);
    });
    result = service.ConvertRecordsetToText(connection);
  }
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
  return 0;
}

// SQL function utf16le_text(bytes): the bytes read as UTF-16LE by the same
// reader the provider uses for the pieces, giving text; NULL stays NULL.
void Utf16LeText(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  sqlite3_value* v = argv[0];
  if (sqlite3_value_type(v) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* data = static_cast<const unsigned char*>(sqlite3_value_blob(v));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(v));
  std::string text;
  text.reserve(size + size / 2 + 2);  // the longest UTF-8 that `size` bytes can give
  qel::db::Utf16LeToUtf8 reader;
  reader.Append(data, size, text);
  reader.Finish(text);
  sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// A database administrator's script for the same conversion, on the engine
// with the provider's journal mode and the strictest commit setting.
int SetBasedStep(const std::string& path) {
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
  auto fail = [&db](const char* what) {
    std::fprintf(stderr, "set-based: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
    sqlite3_close(db);
    return 1;
  };
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    return fail("open");
  }
  sqlite3_busy_timeout(db, 5000);
  for (const char* setting : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
    if (sqlite3_exec(db, setting, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(setting);
  }
  if (sqlite3_create_function_v2(db, "utf16le_text", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 Utf16LeText, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail("function");
  }
  for (const char* statement : kScript) {
    if (sqlite3_exec(db, statement, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail(statement);
    }
  }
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
  auto text = [](const char* sql) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)); };
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return fail("env");
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  const std::string cs = OdbcConnectionString(path);
  if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, text(cs.c_str()), SQL_NTS, nullptr, 0, nullptr,
                                      SQL_DRIVER_NOPROMPT))) {
    return fail("connect");
  }
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &source);
  SQLSetStmtAttr(source, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_DYNAMIC), 0);
  SQLSetStmtAttr(source, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_READ_ONLY),
                 0);
  if (!SQL_SUCCEEDED(SQLExecDirect(
          source, text("SELECT NoteID, ClassID, Time_stamp, NoteText FROM notes"), SQL_NTS))) {
    return fail("select");
  }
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
  SQLBIGINT note_id = 0, class_id = 0;
  double time_stamp = 0;
  SQLLEN plain_ind = 0, at_exec = SQL_DATA_AT_EXEC;
  SQLBindParameter(insert, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &note_id, 0,
                   &plain_ind);
  SQLBindParameter(insert, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &class_id, 0,
                   &plain_ind);
  SQLBindParameter(insert, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &time_stamp, 0,
                   &plain_ind);
  SQLBindParameter(insert, 4, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR, 0, 0,
                   reinterpret_cast<SQLPOINTER>(4), 0, &at_exec);
  static unsigned char piece[qel::qeldbNotesSupport::kChunkSize];
  long rows = 0;
  for (SQLRETURN rc; SQL_SUCCEEDED(rc = SQLFetch(source)); ++rows) {
    SQLLEN ind = 0;
    SQLGetData(source, 1, SQL_C_SBIGINT, &note_id, 0, &ind);
    SQLGetData(source, 2, SQL_C_SBIGINT, &class_id, 0, &ind);
    SQLGetData(source, 3, SQL_C_DOUBLE, &time_stamp, 0, &ind);
    // The first piece tells the body's whole length, which this driver wants
    // before the first piece is put.
    rc = SQLGetData(source, 4, SQL_C_BINARY, piece, sizeof piece, &ind);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return fail("get data");
    const bool is_null = rc == SQL_NO_DATA || ind == SQL_NULL_DATA;
    if (!is_null && ind == SQL_NO_TOTAL) return fail("body length");
    at_exec = is_null ? SQL_NULL_DATA : SQL_LEN_DATA_AT_EXEC(ind);
    SQLRETURN executed = SQLExecute(insert);
    if (executed == SQL_NEED_DATA) {
      SQLPOINTER token = nullptr;
      if (SQLParamData(insert, &token) != SQL_NEED_DATA) return fail("param data");
      for (;;) {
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

// ---------------------------------------------------------------------------
// The parent: runs the steps, checks the results, prints the table

struct StepResult {
  std::map<std::string, std::string> values;
  long maxrss_kb = 0;  // as the kernel saw it, for the whole process

  double Number(const std::string& key) const {
    const auto it = values.find(key);
    if (it == values.end()) throw std::runtime_error("step did not report " + key);
    return std::stod(it->second);
  }
};

// Runs this program again with `args`, `env` ("NAME=value") added to its
// environment.
StepResult RunStep(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    static char self[] = "/proc/self/exe";
    argv.push_back(self);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(self, argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("step " + args.front() + " failed");
  }
  StepResult r;
  r.maxrss_kb = usage.ru_maxrss;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    if (const std::size_t eq = line.find('='); eq != std::string::npos) {
      r.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    pos = end + 1;
  }
  return r;
}

void RemoveDatabase(const fs::path& p) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(p.string() + suffix, ec);
}

class Db {
 public:
  explicit Db(const fs::path& p) {
    if (sqlite3_open_v2(p.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + p.string());
    }
    sqlite3_create_function_v2(db_, "utf16le_text", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               Utf16LeText, nullptr, nullptr, nullptr);
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // The first column of the first row of `sql`, as text ("" when none or NULL).
  std::string One(const std::string& sql, const std::string& bind = {}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    if (!bind.empty()) sqlite3_bind_text(st, 1, bind.c_str(), -1, SQLITE_TRANSIENT);
    std::string out;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      if (t) out = reinterpret_cast<const char*>(t);
    } else if (rc != SQLITE_DONE) {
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
  Db db(ours);
  db.One("ATTACH ?1 AS other", theirs.string());
  for (const char* schema : {"main", "other"}) {
    const std::string s = schema;
    const std::string tables = db.One("SELECT group_concat(name, ',') FROM (SELECT name FROM " + s +
                                      ".sqlite_master WHERE type = 'table' ORDER BY name)");
    if (tables != "notes,old_notes") return s + " has the tables " + tables;
    const std::string count = db.One("SELECT count(*) FROM " + s + ".notes");
    if (count != std::to_string(rows)) return s + ".notes has " + count + " rows";
  }
  const std::string objects =
      "SELECT group_concat(type || ' ' || name || ' ' || tbl_name || ' ' || sql, ';') FROM "
      "(SELECT * FROM %s.sqlite_master ORDER BY type, name)";
  auto schema_of = [&](const char* s) {
    std::string q = objects;
    q.replace(q.find("%s"), 2, s);
    return db.One(q);
  };
  if (schema_of("main") != schema_of("other")) return "the schemas differ";
  const std::string same = db.One(
      "SELECT count(*) FROM main.notes x JOIN other.notes y ON x.rowid = y.rowid "
      "WHERE x.NoteID IS y.NoteID AND x.ClassID IS y.ClassID AND x.Time_stamp IS y.Time_stamp "
      "AND typeof(x.NoteText) = typeof(y.NoteText) AND x.NoteText IS y.NoteText");
  if (same != std::to_string(rows)) return "only " + same + " rows are the same";
  const std::string text =
      db.One("SELECT count(*) FROM main.notes WHERE typeof(NoteText) = 'text'");
  if (text != std::to_string(rows)) return "only " + text + " bodies are text";
  return "";
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct CaseResult {
  const Case* c;
  double ours_s;
  double theirs_s;
  double ours_peak_mib;
  double ours_above_mib;
  double theirs_above_mib;
};

double Mib(double kb) { return kb / 1024.0; }

CaseResult RunCase(const Case& c, const fs::path& dir, int repeat, bool keep) {
  fs::create_directories(dir);
  const fs::path source = dir / "source.db";
  const fs::path ours = dir / "converted.db";
  const fs::path theirs = dir / "set-based.db";
  for (const fs::path& p : {source, ours, theirs}) RemoveDatabase(p);

  std::fprintf(stderr, "%s: making %lld rows of %zu bytes...\n", c.id,
               static_cast<long long>(c.rows), c.body_bytes);
  RunStep({"--make", source.string(), std::to_string(c.rows), std::to_string(c.body_bytes)});

  std::vector<double> ours_s, theirs_s;
  double peak = 0, above = 0, theirs_above = 0;
  for (int i = 0; i < repeat; ++i) {
    RemoveDatabase(ours);
    RemoveDatabase(theirs);
    fs::copy_file(source, ours);
    fs::copy_file(source, theirs);

    const StepResult r = RunStep({"--convert", ours.string()});
    const long expected_statuses =
        static_cast<long>(c.rows / qel::qeldbNotesSupport::kProgressEvery) + 2;
    if (r.Number("result") != 0 || r.Number("boxes") != 0 ||
        r.Number("statuses") != static_cast<double>(expected_statuses)) {
      throw std::runtime_error(std::string(c.id) + ": the conversion did not complete cleanly");
    }
    ours_s.push_back(r.Number("seconds"));
    peak = std::max(peak, Mib(r.Number("peak_kb")));
    above = std::max(above, Mib(r.Number("peak_kb") - r.Number("baseline_kb")));

    const StepResult s = RunStep({"--set-based", theirs.string()});
    theirs_s.push_back(s.Number("seconds"));
    theirs_above = std::max(theirs_above, Mib(s.Number("peak_kb") - s.Number("baseline_kb")));

    if (i == 0) {
      const std::string diff = Compare(ours, theirs, c.rows);
      if (!diff.empty()) throw std::runtime_error(std::string(c.id) + ": " + diff);
    }
    std::fprintf(stderr, "%s: run %d: ours %.3f s, set-based %.3f s, peak %.1f MiB\n", c.id, i + 1,
                 ours_s.back(), theirs_s.back(), Mib(r.Number("peak_kb")));
  }
  if (!keep) {
    for (const fs::path& p : {source, ours, theirs}) RemoveDatabase(p);
    std::error_code ec;
    fs::remove(dir, ec);
  }
  return {&c, Median(ours_s), Median(theirs_s), peak, above, theirs_above};
}

struct OdbcResult {
  const OdbcCase* c;
  double seconds;
  double ours_above_mib;
  double driver_above_mib;
};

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
  if (r.Number("result") != -1 || r.Number("boxes") != 1 || r.Number("statuses") != 2) {
    throw std::runtime_error(std::string(c.id) + ": the conversion did not copy the row");
  }
  const StepResult d = RunStep({"--odbc-driver", driver.string()});
  if (d.Number("rows") != 1) throw std::runtime_error(std::string(c.id) + ": no row copied");

  Db db(ours);
  db.One("ATTACH ?1 AS other", driver.string());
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
  return {&c, r.Number("seconds"), Mib(r.Number("peak_kb") - r.Number("baseline_kb")),
          Mib(d.Number("peak_kb") - d.Number("baseline_kb"))};
}

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown";
}

void PrintOdbcTable(const std::vector<OdbcResult>& results) {
  if (results.empty()) return;
  std::printf(
      "\nODBC provider through the SQLite3 ODBC driver, one note (the engine refuses sp_rename, "
      "so each run ends at the first rename once the row is stored):\n\n");
  std::printf(
      "| Case | Conversion (s) | Peak above baseline (MiB) | Driver alone, above baseline (MiB) | "
      "Our share (MiB) |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  for (const OdbcResult& r : results) {
    std::printf("| %s | %.3f | %.1f | %.1f | %.1f |\n", r.c->label, r.seconds, r.ours_above_mib,
                r.driver_above_mib, r.ours_above_mib - r.driver_above_mib);
  }
  std::printf(
      "\nDriver alone: the same calls with one fixed buffer of one piece (%ld bytes) in place of "
      "the data-access layer and the service. Our share: the difference of the two peaks.\n",
      qel::qeldbNotesSupport::kChunkSize);
}

void PrintTable(const std::vector<CaseResult>& results, int repeat) {
  if (results.empty()) return;
  std::printf("Machine: %ld CPUs (%s), %.1f GiB RAM; SQLite %s; median of %d run(s)\n\n",
              sysconf(_SC_NPROCESSORS_ONLN), CpuModel().c_str(),
              static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
                  static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024 * 1024),
              sqlite3_libversion(), repeat);
  std::printf(
      "| Case | Conversion (s) | us/row | Rows/s | MB/s | Peak RSS (MiB) | Above baseline "
      "(MiB) | Set-based copy (s) | Set-based above baseline (MiB) | Ratio to set-based |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const CaseResult& r : results) {
    const double rows = static_cast<double>(r.c->rows);
    const double mb = rows * static_cast<double>(r.c->body_bytes) / 1e6;
    const double rows_per_s = rows / r.ours_s;
    std::printf("| %s | %.3f | %.0f | %.*f | %.1f | %.1f | %.1f | %.3f | %.1f | %.2f |\n",
                r.c->label, r.ours_s, r.ours_s / rows * 1e6, rows_per_s < 100 ? 2 : 0, rows_per_s,
                mb / r.ours_s, r.ours_peak_mib, r.ours_above_mib, r.theirs_s, r.theirs_above_mib,
                r.ours_s / r.theirs_s);
  }
  std::printf(
      "\nMB/s counts note bodies as stored in the source (UTF-16LE bytes, 1 MB = 10^6 bytes). "
      "Times run from opening the connection to releasing it.\n");

  auto find = [&](const char* id) -> const CaseResult* {
    for (const CaseResult& r : results) {
      if (std::strcmp(r.c->id, id) == 0) return &r;
    }
    return nullptr;
  };
  auto per_row = [](const CaseResult* r) { return r->ours_s / static_cast<double>(r->c->rows); };
  const CaseResult* small = find("10k-200");
  for (const char* id : {"100k-200", "1m-200"}) {
    const CaseResult* big = find(id);
    if (small && big) {
      std::printf("Time per row, %s against %s: %.2fx\n", big->c->label, small->c->label,
                  per_row(big) / per_row(small));
    }
  }
  if (const CaseResult* one = find("1-256m")) {
    std::printf("Peak above baseline for the 256 MB note: %.2fx the note's size\n",
                one->ours_above_mib / (static_cast<double>(one->c->body_bytes) / kMiB));
  }
}

// ---------------------------------------------------------------------------
// The T-SQL server: the conversion through FreeTDS beside the fastest a client
// can store the same rows one statement each, and beside the server's own
// set-based copy.

struct TdsCase {
  const char* id;
  const char* label;
  std::int64_t rows;
  std::size_t body_bytes;
};

constexpr TdsCase kTdsCases[] = {
    {"tds-20k-2k", "20,000 x 2 KB", 20'000, 2 * kKiB},
};

// Rows and a long value's prefix per block as the ODBC provider reads them
// from FreeTDS (odbc_provider.cpp), for the driver-alone step.
constexpr std::size_t kTdsBlockRows = 16;
constexpr std::size_t kTdsBlockPrefix = 8192;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// 'value', every quote doubled; {value}, every closing brace doubled.
std::string Quoted(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    out.push_back(c);
    if (c == '\'') out.push_back(c);
  }
  return out + "'";
}
std::string Braced(const std::string& v) {
  std::string out = "{";
  for (char c : v) {
    out.push_back(c);
    if (c == '}') out.push_back(c);
  }
  return out + "}";
}

// The server of the TDS_* variables, as a user types it for SQL Server.
std::string TdsAdoString() {
  return "Provider=SQLOLEDB;Data Source=" + Quoted(Env("TDS_HOST") + "," + Env("TDS_PORT")) +
         ";Initial Catalog=" + Quoted(Env("TDS_DB")) + ";User ID=" + Quoted(Env("TDS_USER")) +
         ";Password=" + Quoted(Env("TDS_PASS"));
}

std::string TdsOdbcString() {
  return "Driver={FreeTDS};Server=" + Braced(Env("TDS_HOST")) + ";Port=" + Env("TDS_PORT") +
         ";Database=" + Braced(Env("TDS_DB")) + ";UID=" + Braced(Env("TDS_USER")) +
         ";PWD=" + Braced(Env("TDS_PASS")) + ";TDS_Version=7.4;ClientCharset=UTF-8";
}

// A connection straight through the driver manager, for the steps that are
// not the conversion. Failures throw with the driver's words (no step ever
// prints the connection string).
class Tds {
 public:
  Tds() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    std::string cs = TdsOdbcString();
    Check(SQLDriverConnect(dbc_, nullptr, Text(cs), SQL_NTS, nullptr, 0, nullptr,
                           SQL_DRIVER_NOPROMPT),
          SQL_HANDLE_DBC, dbc_, "connect");
  }
  ~Tds() {
    for (SQLHSTMT h : statements_) SQLFreeHandle(SQL_HANDLE_STMT, h);
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  Tds(const Tds&) = delete;
  Tds& operator=(const Tds&) = delete;

  SQLHDBC dbc() const { return dbc_; }
  SQLHSTMT Statement() {
    SQLHSTMT h = SQL_NULL_HSTMT;
    Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h), SQL_HANDLE_DBC, dbc_, "statement");
    statements_.push_back(h);
    return h;
  }
  void Exec(const std::string& sql) {
    SQLHSTMT h = Statement();
    SQLRETURN rc = SQLExecDirect(h, Text(sql), SQL_NTS);
    while (rc != SQL_NO_DATA) {
      Check(rc, SQL_HANDLE_STMT, h, sql.c_str());
      rc = SQLMoreResults(h);
    }
    Free(h);
  }
  std::string One(const std::string& sql) {
    SQLHSTMT h = Statement();
    Check(SQLExecDirect(h, Text(sql), SQL_NTS), SQL_HANDLE_STMT, h, sql.c_str());
    char buf[256] = {};
    SQLLEN ind = SQL_NULL_DATA;
    if (SQLFetch(h) == SQL_SUCCESS) SQLGetData(h, 1, SQL_C_CHAR, buf, sizeof buf, &ind);
    Free(h);
    return ind == SQL_NULL_DATA ? "" : buf;
  }
  void Free(SQLHSTMT h) {
    statements_.erase(std::find(statements_.begin(), statements_.end(), h));
    SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
  static SQLCHAR* Text(const std::string& s) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str()));
  }
  static void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE h, const char* what) {
    if (SQL_SUCCEEDED(rc) || rc == SQL_NEED_DATA) return;
    SQLCHAR state[6] = {}, message[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagRec(type, h, 1, state, &native, message, sizeof message, &length);
    throw std::runtime_error(std::string(what) + ": [" + reinterpret_cast<char*>(state) + "] " +
                             reinterpret_cast<char*>(message));
  }

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  std::vector<SQLHSTMT> statements_;
};

constexpr char kTdsNewTable[] =
    "(NoteID INT NOT NULL, ClassID INT NOT NULL, Time_stamp FLOAT(53) NOT NULL, NoteText NTEXT)";

void DropIfThere(Tds& tds, const char* table) {
  tds.Exec(std::string("IF OBJECT_ID('") + table + "') IS NOT NULL DROP TABLE " + table);
}

// Back to the table as made: the converted notes dropped, old_notes renamed
// back, the other steps' tables dropped.
int TdsResetStep() {
  Tds tds;
  if (!tds.One("SELECT OBJECT_ID('old_notes')").empty()) {
    DropIfThere(tds, "notes");
    tds.Exec("EXEC sp_rename @objname='old_notes', @newname='notes'");
  }
  for (const char* t : {"new_notes", "qel_floor", "qel_set_based", "qel_driver"}) {
    DropIfThere(tds, t);
  }
  return 0;
}

int TdsCleanStep() {
  TdsResetStep();
  Tds tds;
  for (const char* t : {"notes", "qel_notes_text"}) DropIfThere(tds, t);
  return 0;
}

// Wide characters of a body, as the conversion writes it.
std::u16string BodyUnits(const qel::db::Bytes& b) {
  std::u16string u(b.size() / 2, u'\0');
  for (std::size_t i = 0; i < u.size(); ++i) {
    u[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  }
  return u;
}

// notes as the conversion finds it (IMAGE, no indexes: the test server keeps
// an index's own name through a rename, so that indexes named after the
// columns would clash with the ones the conversion makes), and its text twin
// for the set-based copy. One transaction per 1,000 rows.
int TdsMakeStep(std::int64_t rows, std::size_t bytes) {
  TdsCleanStep();
  Tds tds;
  tds.Exec(
      "CREATE TABLE notes(NoteID INT NOT NULL, ClassID INT NOT NULL, Time_stamp FLOAT(53) "
      "NOT NULL, NoteText IMAGE)");
  tds.Exec(std::string("CREATE TABLE qel_notes_text") + kTdsNewTable);
  SQLSetConnectAttr(tds.dbc(), SQL_ATTR_AUTOCOMMIT,
                    reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  for (const bool text : {false, true}) {
    SQLHSTMT h = tds.Statement();
    const std::string sql =
        std::string("INSERT INTO ") + (text ? "qel_notes_text" : "notes") + " VALUES (?, ?, ?, ?)";
    Tds::Check(SQLPrepare(h, Tds::Text(sql), SQL_NTS), SQL_HANDLE_STMT, h, "prepare");
    SQLBIGINT id = 0, class_id = 0;
    double ts = 0;
    SQLLEN zero = 0, body_ind = 0;
    qel::db::Bytes body(bytes);
    SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &id, 0, &zero);
    SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &class_id, 0, &zero);
    SQLBindParameter(h, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &ts, 0, &zero);
    SQLBindParameter(h, 4, SQL_PARAM_INPUT, text ? SQL_C_WCHAR : SQL_C_BINARY,
                     text ? SQL_WLONGVARCHAR : SQL_LONGVARBINARY, bytes, 0, body.data(), 0,
                     &body_ind);
    for (std::int64_t i = 0; i < rows; ++i) {
      const qel::demo::Note n = MakeNote(i, bytes);
      id = *n.note_id, class_id = *n.class_id, ts = *n.time_stamp;
      std::copy(n.body->begin(), n.body->end(), body.begin());
      body_ind = static_cast<SQLLEN>(n.body->size());
      Tds::Check(SQLExecute(h), SQL_HANDLE_STMT, h, "insert");
      if (i % 1000 == 999) SQLEndTran(SQL_HANDLE_DBC, tds.dbc(), SQL_COMMIT);
    }
    SQLEndTran(SQL_HANDLE_DBC, tds.dbc(), SQL_COMMIT);
  }
  SQLSetConnectAttr(tds.dbc(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                    0);
  return 0;
}

// The single-row floor: the same rows, bodies already in memory as wide
// characters, stored by one prepared INSERT each, bound once, autocommit.
int TdsFloorStep(std::int64_t rows, std::size_t bytes) {
  std::vector<qel::demo::Note> notes;
  std::vector<std::u16string> bodies;
  for (std::int64_t i = 0; i < rows; ++i) {
    notes.push_back(MakeNote(i, bytes));
    bodies.push_back(BodyUnits(*notes.back().body));
    notes.back().body.reset();
  }
  const long baseline = StatusKb("VmRSS");
  ResetPeak();
  const Clock::time_point start = Clock::now();
  {
    Tds tds;
    tds.Exec(std::string("CREATE TABLE qel_floor") + kTdsNewTable);
    SQLHSTMT h = tds.Statement();
    Tds::Check(SQLPrepare(h,
                          Tds::Text("INSERT INTO qel_floor (NoteID, ClassID, Time_stamp, "
                                    "NoteText) VALUES (?, ?, ?, ?)"),
                          SQL_NTS),
               SQL_HANDLE_STMT, h, "prepare");
    SQLBIGINT id = 0, class_id = 0;
    double ts = 0;
    SQLLEN zero = 0, body_ind = 0;
    std::u16string body(bytes / 2, u' ');
    SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &id, 0, &zero);
    SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &class_id, 0, &zero);
    SQLBindParameter(h, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &ts, 0, &zero);
    SQLBindParameter(h, 4, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR, 1073741823, 0,
                     body.data(), 0, &body_ind);
    for (std::size_t i = 0; i < notes.size(); ++i) {
      id = *notes[i].note_id, class_id = *notes[i].class_id, ts = *notes[i].time_stamp;
      std::copy(bodies[i].begin(), bodies[i].end(), body.begin());
      body_ind = static_cast<SQLLEN>(bodies[i].size() * sizeof(char16_t));
      Tds::Check(SQLExecute(h), SQL_HANDLE_STMT, h, "insert");
    }
  }
  Report("seconds", Seconds(start));
  Report("baseline_kb", baseline);
  Report("peak_kb", StatusKb("VmHWM"));
  return 0;
}

// The server's own copy from the text twin: the same CREATE TABLE, one
// INSERT ... SELECT and the three indexes. The server cannot cast bytes to
// UTF-16 text, so the decoding is not part of it.
int TdsSetBasedStep() {
  const long baseline = StatusKb("VmRSS");
  ResetPeak();
  const Clock::time_point start = Clock::now();
  {
    Tds tds;
    tds.Exec(std::string("CREATE TABLE qel_set_based") + kTdsNewTable);
    tds.Exec(
        "INSERT INTO qel_set_based (NoteID, ClassID, Time_stamp, NoteText) SELECT NoteID, "
        "ClassID, Time_stamp, NoteText FROM qel_notes_text");
    for (const char* c : {"NoteID", "ClassID", "Time_stamp"}) {
      tds.Exec(std::string("CREATE INDEX [") + c + "] ON qel_set_based(" + c + ")");
    }
  }
  Report("seconds", Seconds(start));
  Report("baseline_kb", baseline);
  Report("peak_kb", StatusKb("VmHWM"));
  return 0;
}

// What FreeTDS itself holds for the same copy: the calls the provider makes
// (a read-only dynamic cursor read in blocks of kTdsBlockRows rows into bound
// arrays, one INSERT prepared and bound once, each body put as wide
// characters), with this program's part cut down to those arrays.
int TdsDriverStep() {
  const long baseline = StatusKb("VmRSS");
  ResetPeak();
  const Clock::time_point start = Clock::now();
  long rows = 0;
  {
    Tds tds;
    tds.Exec(std::string("CREATE TABLE qel_driver") + kTdsNewTable);
    SQLHSTMT source = tds.Statement();
    SQLSetStmtAttr(source, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_DYNAMIC),
                   0);
    SQLSetStmtAttr(source, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_READ_ONLY),
                   0);
    SQLULEN fetched = 0;
    std::vector<SQLUSMALLINT> status(kTdsBlockRows);
    SQLSetStmtAttr(source, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kTdsBlockRows), 0);
    SQLSetStmtAttr(source, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    SQLSetStmtAttr(source, SQL_ATTR_ROW_STATUS_PTR, status.data(), 0);
    Tds::Check(
        SQLExecDirect(source, Tds::Text("SELECT NoteID, ClassID, Time_stamp, NoteText FROM notes"),
                      SQL_NTS),
        SQL_HANDLE_STMT, source, "select");
    std::vector<SQLBIGINT> ids(kTdsBlockRows), classes(kTdsBlockRows);
    std::vector<double> stamps(kTdsBlockRows);
    std::vector<unsigned char> bodies(kTdsBlockRows * kTdsBlockPrefix);
    std::vector<SQLLEN> ind(4 * kTdsBlockRows);
    SQLBindCol(source, 1, SQL_C_SBIGINT, ids.data(), 0, &ind[0]);
    SQLBindCol(source, 2, SQL_C_SBIGINT, classes.data(), 0, &ind[kTdsBlockRows]);
    SQLBindCol(source, 3, SQL_C_DOUBLE, stamps.data(), 0, &ind[2 * kTdsBlockRows]);
    SQLBindCol(source, 4, SQL_C_BINARY, bodies.data(), kTdsBlockPrefix, &ind[3 * kTdsBlockRows]);

    SQLHSTMT insert = tds.Statement();
    Tds::Check(SQLPrepare(insert,
                          Tds::Text("INSERT INTO qel_driver (NoteID, ClassID, Time_stamp, "
                                    "NoteText) VALUES (?, ?, ?, ?)"),
                          SQL_NTS),
               SQL_HANDLE_STMT, insert, "prepare");
    SQLBIGINT id = 0, class_id = 0;
    double ts = 0;
    SQLLEN zero = 0, at_exec = SQL_DATA_AT_EXEC;
    SQLBindParameter(insert, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &id, 0, &zero);
    SQLBindParameter(insert, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &class_id, 0,
                     &zero);
    SQLBindParameter(insert, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &ts, 0, &zero);
    SQLBindParameter(insert, 4, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR, 1073741823, 0,
                     reinterpret_cast<SQLPOINTER>(4), 0, &at_exec);
    for (SQLRETURN rc; (rc = SQLFetchScroll(source, SQL_FETCH_NEXT, 0)) != SQL_NO_DATA;) {
      Tds::Check(rc, SQL_HANDLE_STMT, source, "fetch");
      for (SQLULEN r = 0; r < fetched; ++r, ++rows) {
        const SQLLEN body_len = ind[3 * kTdsBlockRows + r];
        if (body_len < 0 || body_len > static_cast<SQLLEN>(kTdsBlockPrefix)) {
          throw std::runtime_error("a body does not fit a block");
        }
        id = ids[r], class_id = classes[r], ts = stamps[r];
        SQLRETURN done = SQLExecute(insert);
        SQLPOINTER token = nullptr;
        if (done == SQL_NEED_DATA) done = SQLParamData(insert, &token);
        if (done == SQL_NEED_DATA) {
          Tds::Check(SQLPutData(insert, bodies.data() + r * kTdsBlockPrefix, body_len),
                     SQL_HANDLE_STMT, insert, "put data");
          done = SQLParamData(insert, &token);
        }
        Tds::Check(done, SQL_HANDLE_STMT, insert, "insert");
      }
    }
  }
  Report("seconds", Seconds(start));
  Report("baseline_kb", baseline);
  Report("peak_kb", StatusKb("VmHWM"));
  Report("rows", rows);
  return 0;
}

// Whether the converted notes holds the same rows as the set-based copy.
int TdsCompareStep(std::int64_t rows) {
  Tds tds;
  const std::string same = tds.One(
      "SELECT COUNT(*) FROM notes n JOIN qel_set_based s ON s.NoteID = n.NoteID WHERE "
      "n.ClassID = s.ClassID AND n.Time_stamp = s.Time_stamp AND CAST(n.NoteText AS "
      "NVARCHAR(MAX)) = CAST(s.NoteText AS NVARCHAR(MAX))");
  const std::string count = tds.One("SELECT COUNT(*) FROM notes");
  Report("same", same.empty() ? 0L : std::stol(same));
  Report("count", count.empty() ? 0L : std::stol(count));
  return same == std::to_string(rows) && count == same ? 0 : 1;
}

struct TdsResult {
  const TdsCase* c;
  double ours_s, copy_s, floor_s, set_based_s;
  double ours_requests, floor_requests;  // per row
  double ours_above_mib, driver_above_mib;
};

// The test server of ../shared/tds-server, started for the benchmark when no
// TDS_* variables name a server, and stopped at the end.
class StartedTdsServer {
 public:
  explicit StartedTdsServer(const fs::path& server) : server_(server) {
    std::string templ = (fs::temp_directory_path() / "notes_bench-tds-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string cmd =
        "'" + (server_ / "start").string() + "' '" + (dir_ / "srv").string() + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0)
      throw std::runtime_error("the T-SQL test server did not start");
    std::ifstream in(dir_ / "srv" / "tds.env");
    for (std::string line; std::getline(in, line);) {
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) setenv(line.substr(0, eq).c_str(), line.c_str() + eq + 1, 1);
    }
  }
  ~StartedTdsServer() {
    const std::string cmd =
        "'" + (server_ / "stop").string() + "' '" + (dir_ / "srv").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "the T-SQL test server did not stop\n");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path server_;
  fs::path dir_;
};

TdsResult RunTdsCase(const TdsCase& c, const fs::path& work, int repeat) {
  fs::create_directories(work);
  const std::string count_file = (work / "requests").string();
  const std::vector<std::string> counting = {"LD_PRELOAD=" QEL_COUNT_REQUESTS,
                                             "QEL_REQUEST_COUNT=" + count_file};
  auto requests = [&] {
    std::ifstream in(count_file);
    std::string line;
    std::getline(in, line);
    fs::remove(count_file);
    if (line.rfind("requests=", 0) != 0) throw std::runtime_error("no request count");
    return std::stod(line.substr(9));
  };
  const double rows = static_cast<double>(c.rows);
  std::fprintf(stderr, "%s: making %lld rows of %zu bytes on the T-SQL server...\n", c.id,
               static_cast<long long>(c.rows), c.body_bytes);
  RunStep({"--tds-make", std::to_string(c.rows), std::to_string(c.body_bytes)});

  std::vector<double> ours_s, copy_s, floor_s, set_s;
  TdsResult r{&c, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < repeat; ++i) {
    RunStep({"--tds-reset"});
    const StepResult ours = RunStep({"--tds-convert"}, counting);
    const long expected_statuses =
        static_cast<long>(c.rows / qel::qeldbNotesSupport::kProgressEvery) + 2;
    if (ours.Number("result") != 0 || ours.Number("boxes") != 0 ||
        ours.Number("statuses") != static_cast<double>(expected_statuses)) {
      throw std::runtime_error(std::string(c.id) + ": the conversion did not complete cleanly");
    }
    r.ours_requests = requests() / rows;
    ours_s.push_back(ours.Number("seconds"));
    copy_s.push_back(ours.Number("copy_seconds"));
    r.ours_above_mib =
        std::max(r.ours_above_mib, Mib(ours.Number("peak_kb") - ours.Number("baseline_kb")));
    const StepResult floor =
        RunStep({"--tds-floor", std::to_string(c.rows), std::to_string(c.body_bytes)}, counting);
    r.floor_requests = requests() / rows;
    floor_s.push_back(floor.Number("seconds"));
    set_s.push_back(RunStep({"--tds-set-based"}).Number("seconds"));
    if (i == 0) RunStep({"--tds-compare", std::to_string(c.rows)});
    std::fprintf(stderr, "%s: run %d: ours %.3f s, floor %.3f s, set-based %.3f s\n", c.id, i + 1,
                 ours_s.back(), floor_s.back(), set_s.back());
  }
  RunStep({"--tds-reset"});
  const StepResult driver = RunStep({"--tds-driver"});
  if (driver.Number("rows") != rows) throw std::runtime_error(std::string(c.id) + ": driver copy");
  r.driver_above_mib = Mib(driver.Number("peak_kb") - driver.Number("baseline_kb"));
  RunStep({"--tds-clean"});
  r.ours_s = Median(ours_s);
  r.copy_s = Median(copy_s);
  r.floor_s = Median(floor_s);
  r.set_based_s = Median(set_s);
  return r;
}

void PrintTdsTable(const std::vector<TdsResult>& results) {
  if (results.empty()) return;
  std::printf(
      "\nT-SQL server through FreeTDS (requests: client messages sent, per row; the driver "
      "alone makes the provider's calls with its arrays and no data-access layer):\n\n");
  std::printf(
      "| Case | Conversion (s) | Of which the copy (s) | Requests/row | Single-row floor (s) | "
      "Floor requests/row | Ratio to floor | Copy to floor | Set-based copy (s) | Peak above "
      "baseline (MiB) | Driver alone (MiB) | Our share (KiB) |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const TdsResult& r : results) {
    std::printf(
        "| %s | %.3f | %.3f | %.2f | %.3f | %.2f | %.2f | %.2f | %.3f | %.2f | %.2f | %.0f |\n",
        r.c->label, r.ours_s, r.copy_s, r.ours_requests, r.floor_s, r.floor_requests,
        r.ours_s / r.floor_s, r.copy_s / r.floor_s, r.set_based_s, r.ours_above_mib,
        r.driver_above_mib, (r.ours_above_mib - r.driver_above_mib) * 1024);
  }
  std::printf(
      "\nThe copy: from opening the connection to the last row stored; the rest is the two "
      "renames and the three indexes. Our share: the conversion's peak above the driver's.\n");
}

int Usage() {
  std::fprintf(stderr,
               "usage: notes_bench [--all] [--repeat N] [--case ID]... [--dir DIR] [--keep]\n"
               "case ids:");
  for (const Case& c : kCases) std::fprintf(stderr, " %s", c.id);
  for (const OdbcCase& c : kOdbcCases) std::fprintf(stderr, " %s", c.id);
  for (const TdsCase& c : kTdsCases) std::fprintf(stderr, " %s", c.id);
  std::fprintf(stderr, "\n");
  return 2;
}

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The steps, started by the parent (and usable by hand, e.g. under a profiler).
  if (args.size() == 4 && args[0] == "--make") {
    return MakeStep(args[1], std::stoll(args[2]), std::stoull(args[3]));
  }
  if (args.size() == 3 && args[0] == "--make-odbc")
    return MakeOdbcStep(args[1], std::stoull(args[2]));
  if (args.size() == 2 && args[0] == "--convert") {
    return ConvertStep(SqliteConnectionString(args[1]));
  }
  if (args.size() == 2 && args[0] == "--convert-odbc") {
    return ConvertStep(OdbcConnectionString(args[1]));
  }
  if (args.size() == 2 && args[0] == "--odbc-driver") return OdbcDriverStep(args[1]);
  if (args.size() == 2 && args[0] == "--set-based") return SetBasedStep(args[1]);
  if (args.size() == 3 && args[0] == "--tds-make") {
    return TdsMakeStep(std::stoll(args[1]), std::stoull(args[2]));
  }
  if (args.size() == 1 && args[0] == "--tds-reset") return TdsResetStep();
  if (args.size() == 1 && args[0] == "--tds-clean") return TdsCleanStep();
  if (args.size() == 1 && args[0] == "--tds-convert") return ConvertStep(TdsAdoString());
  if (args.size() == 3 && args[0] == "--tds-floor") {
    return TdsFloorStep(std::stoll(args[1]), std::stoull(args[2]));
  }
  if (args.size() == 1 && args[0] == "--tds-set-based") return TdsSetBasedStep();
  if (args.size() == 1 && args[0] == "--tds-driver") return TdsDriverStep();
  if (args.size() == 2 && args[0] == "--tds-compare") return TdsCompareStep(std::stoll(args[1]));

  bool all = false, keep = false;
  int repeat = 1;
  std::vector<std::string> only;
  fs::path base = fs::temp_directory_path();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--all") {
      all = true;
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--repeat" && has_value) {
      repeat = std::max(1, std::stoi(args[++i]));
    } else if (a == "--case" && has_value) {
      only.push_back(args[++i]);
    } else if (a == "--dir" && has_value) {
      base = args[++i];
    } else {
      return Usage();
    }
  }
  for (const std::string& id : only) {
    if (std::none_of(std::begin(kCases), std::end(kCases),
                     [&](const Case& c) { return id == c.id; }) &&
        std::none_of(std::begin(kOdbcCases), std::end(kOdbcCases),
                     [&](const OdbcCase& c) { return id == c.id; }) &&
        std::none_of(std::begin(kTdsCases), std::end(kTdsCases),
                     [&](const TdsCase& c) { return id == c.id; })) {
      return Usage();
    }
  }

  std::string dir_template = (base / "notes_bench.XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a directory under %s\n", base.c_str());
    return 1;
  }
  const fs::path work = dir_template;
  auto chosen = [&](const char* id, bool long_case) {
    return only.empty() ? all || !long_case : std::find(only.begin(), only.end(), id) != only.end();
  };
  std::vector<CaseResult> results;
  std::vector<OdbcResult> odbc_results;
  std::vector<TdsResult> tds_results;
  // The T-SQL cases run against the server of the TDS_* variables, or else
  // against the test server beside the project, when it is there.
  const fs::path tds_server = QEL_TDS_SERVER_DIR;
  const bool tds_given = !Env("TDS_HOST").empty();
  const bool tds_available = tds_given || fs::exists(tds_server / "start");
  int rc = 0;
  try {
    for (const Case& c : kCases) {
      if (chosen(c.id, c.long_case)) results.push_back(RunCase(c, work / c.id, repeat, keep));
    }
    for (const OdbcCase& c : kOdbcCases) {
      if (chosen(c.id, false)) odbc_results.push_back(RunOdbcCase(c, work / c.id, keep));
    }
    std::vector<const TdsCase*> tds_cases;
    for (const TdsCase& c : kTdsCases) {
      if (only.empty() ? tds_available : chosen(c.id, false)) tds_cases.push_back(&c);
    }
    if (!tds_cases.empty()) {
      std::optional<StartedTdsServer> started;
      if (!tds_given) started.emplace(tds_server);
      for (const TdsCase* c : tds_cases) {
        tds_results.push_back(RunTdsCase(*c, work / c->id, repeat));
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "notes_bench: %s\n", e.what());
    rc = 1;
  }
  if (!keep) {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  PrintTable(results, repeat);
  PrintOdbcTable(odbc_results);
  PrintTdsTable(tds_results);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const qel::db::Error& e) {
    std::fprintf(stderr, "notes_bench: %s (%lld)\n", e.Description().c_str(),
                 static_cast<long long>(e.Number()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "notes_bench: %s\n", e.what());
  }
  return 1;
}
