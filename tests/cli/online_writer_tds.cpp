// The writer of online_writer.cpp, on the T-SQL server through ODBC: an
// application that goes on writing notes during a convert --online, at a
// steady rate, each insert, update or delete in a transaction of its own,
// keeping its own record of what every row must hold. Before the cut-over
// it writes bodies as bytes; once notes holds text (old_notes exists), as
// the UTF-16LE reading of the same bytes. Each write first takes its lock on
// notes (an UPDATE of no row), so that whether old_notes exists is read
// after any cut-over it waited for.
//
//   online_writer_tds write RECORD STOP SEED RATE [until-converted]
//   online_writer_tds dump RECORD
//
// The ODBC connection string comes from the environment (QEL_WRITER_ODBC),
// never from the command line. `write` runs until the file STOP exists, then
// writes RECORD: a first line "writes W refused R converted C
// longest_wait_ms M", then one line per row "NoteID ClassID Time_stamp BODY"
// (BODY hex, "." when empty, "-" for NULL). A write the server refuses is
// counted, never retried. Gives up after five minutes. With until-converted
// it ends at the first write that finds notes converted, writing nothing. `dump` writes notes as
// the server holds it in the same form (its first line "dump"; a NoteID held
// twice as "NoteID twice"), bytes as they are and text as UTF-16LE.
#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "online_writer_common.h"

namespace {

using namespace qel::test::online_writer;

SQLHENV env = SQL_NULL_HENV;
SQLHDBC dbc = SQL_NULL_HDBC;

std::string Diagnostic(SQLSMALLINT type, SQLHANDLE h) {
  SQLCHAR state[6] = {}, text[1024] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &native, text, sizeof text, &length))) {
    return "(no diagnostic)";
  }
  return std::to_string(native) + " " + reinterpret_cast<const char*>(text);
}

// One statement handle for one statement.
struct Stmt {
  Stmt() { SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h); }
  ~Stmt() { SQLFreeHandle(SQL_HANDLE_STMT, h); }
  // Runs `sql`, its rows left to fetch unless `drain`; false (with the
  // server's words on stderr) when it fails.
  bool Run(const char* sql, bool drain = true) {
    SQLRETURN rc = SQLExecDirect(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
    while (drain && SQL_SUCCEEDED(rc)) rc = SQLMoreResults(h);
    if (rc == SQL_NO_DATA || SQL_SUCCEEDED(rc)) return true;
    std::fprintf(stderr, "online_writer_tds: %s: %s\n", sql,
                 Diagnostic(SQL_HANDLE_STMT, h).c_str());
    return false;
  }
  SQLHSTMT h = SQL_NULL_HSTMT;
};

// The whole of a long column of the current row, in `c_type`; nullopt for NULL.
std::optional<std::string> Long(SQLHSTMT h, SQLUSMALLINT column, SQLSMALLINT c_type) {
  std::string all;
  char piece[8192];
  for (;;) {
    SQLLEN got = 0;
    const SQLRETURN rc = SQLGetData(h, column, c_type, piece, sizeof piece, &got);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return std::nullopt;
    if (got == SQL_NULL_DATA) return std::nullopt;
    // A wide piece ends in a NUL character of its own, that is not data.
    const SQLLEN room = c_type == SQL_C_WCHAR ? sizeof piece - 2 : sizeof piece;
    all.append(piece, got == SQL_NO_TOTAL || got > room ? room : got);
    if (rc == SQL_SUCCESS) break;
  }
  return all;
}

// notes as the server holds it; `twice` gets the NoteIDs held more than once.
std::map<std::int64_t, Row> ReadNotes(bool& text, std::vector<std::int64_t>& twice) {
  std::map<std::int64_t, Row> rows;
  {
    Stmt type;
    type.Run(
        "SELECT t.name FROM sys.columns c JOIN sys.types t ON t.user_type_id = c.user_type_id "
        "WHERE c.object_id = OBJECT_ID('notes') AND c.name = 'NoteText'",
        false);
    char name[64] = {};
    SQLLEN got = 0;
    if (SQL_SUCCEEDED(SQLFetch(type.h))) SQLGetData(type.h, 1, SQL_C_CHAR, name, sizeof name, &got);
    text = std::strcmp(name, "ntext") == 0 || std::strcmp(name, "nvarchar") == 0;
  }
  Stmt st;
  if (!st.Run("SELECT NoteID, ClassID, Time_stamp, NoteText FROM notes", false)) std::exit(2);
  while (SQL_SUCCEEDED(SQLFetch(st.h))) {
    SQLBIGINT id = 0, class_id = 0;
    double ts = 0;
    SQLLEN ind = 0;
    SQLGetData(st.h, 1, SQL_C_SBIGINT, &id, 0, &ind);
    SQLGetData(st.h, 2, SQL_C_SBIGINT, &class_id, 0, &ind);
    SQLGetData(st.h, 3, SQL_C_DOUBLE, &ts, 0, &ind);
    Row r{class_id, ts, Long(st.h, 4, text ? SQL_C_WCHAR : SQL_C_BINARY)};
    if (!rows.emplace(id, r).second) twice.push_back(id);
  }
  return rows;
}

bool Converted() {
  Stmt st;
  if (!st.Run("SELECT CASE WHEN OBJECT_ID('old_notes') IS NULL THEN 0 ELSE 1 END", false)) {
    return false;
  }
  SQLINTEGER found = 0;
  SQLLEN ind = 0;
  if (SQL_SUCCEEDED(SQLFetch(st.h))) SQLGetData(st.h, 1, SQL_C_SLONG, &found, 0, &ind);
  return found == 1;
}

// Writes one row (or deletes it); false when the server refuses.
bool Write(const char* sql, std::int64_t id, const Row* r, bool text) {
  Stmt st;
  SQLBIGINT id_value = id, class_id = r ? r->class_id : 0;
  double ts = r ? r->time_stamp : 0;
  SQLLEN id_len = 0, class_len = 0, ts_len = 0, body_len = 0;
  SQLBindParameter(st.h, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &id_value, 0,
                   &id_len);
  std::string body = r && r->body ? *r->body : std::string();
  if (r) {
    SQLBindParameter(st.h, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &class_id, 0,
                     &class_len);
    SQLBindParameter(st.h, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &ts, 0, &ts_len);
    body_len = r->body ? static_cast<SQLLEN>(body.size()) : SQL_NULL_DATA;
    if (body.empty()) body.assign(2, '\0');  // a buffer to point at
    SQLBindParameter(st.h, 4, SQL_PARAM_INPUT, text ? SQL_C_WCHAR : SQL_C_BINARY,
                     text ? SQL_WLONGVARCHAR : SQL_LONGVARBINARY,
                     text ? (body.size() / 2 > 0 ? body.size() / 2 : 1) : body.size(), 0,
                     body.data(), static_cast<SQLLEN>(body.size()), &body_len);
  }
  return st.Run(sql);
}

}  // namespace

int main(int argc, char** argv) {
  const bool dump = argc == 3 && std::strcmp(argv[1], "dump") == 0;
  const bool until_converted = argc == 7 && std::strcmp(argv[6], "until-converted") == 0;
  if (!dump && !((argc == 6 || until_converted) && std::strcmp(argv[1], "write") == 0)) {
    std::fprintf(stderr,
                 "usage: online_writer_tds write RECORD STOP SEED RATE [until-converted] | dump "
                 "RECORD\n");
    return 2;
  }
  const char* cs = std::getenv("QEL_WRITER_ODBC");
  if (!cs) return 2;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr,
                                      reinterpret_cast<SQLCHAR*>(const_cast<char*>(cs)), SQL_NTS,
                                      nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
    std::fprintf(stderr, "online_writer_tds: cannot connect\n");
    return 2;
  }
  const std::string tmp = std::string(argv[2]) + ".part";
  bool text = false;
  std::vector<std::int64_t> twice;
  std::map<std::int64_t, Row> rows = ReadNotes(text, twice);
  if (dump) {
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return 2;
    std::fprintf(f, "dump\n");
    for (const std::int64_t id : twice) std::fprintf(f, "%lld twice\n", static_cast<long long>(id));
    Print(f, rows);
    std::fclose(f);
    std::rename(tmp.c_str(), argv[2]);
    return 0;
  }
  const char* stop = argv[3];
  std::mt19937 random(static_cast<unsigned>(std::atoi(argv[4])));
  const int rate = std::atoi(argv[5]);
  std::int64_t next_id = rows.empty() ? 1 : rows.rbegin()->first + 1;
  std::int64_t writes = 0, refused = 0, converted = 0;
  double longest_ms = 0;
  const auto period = std::chrono::microseconds(1000000 / (rate > 0 ? rate : 1));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  auto next = std::chrono::steady_clock::now();
  while (!Exists(stop) && std::chrono::steady_clock::now() < give_up) {
    next += period;
    // A writer that fell behind (it waited on a lock) goes on at its rate.
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(next);
    const int op = std::uniform_int_distribution<int>(0, 9)(random);
    std::int64_t id;
    if (op < 3 || rows.empty()) {
      id = next_id++;
    } else {
      auto it = rows.lower_bound(
          std::uniform_int_distribution<std::int64_t>(rows.begin()->first, next_id)(random));
      if (it == rows.end()) it = rows.begin();
      id = it->first;
    }
    const bool remove = op >= 8 && rows.count(id) != 0;
    Row r{std::uniform_int_distribution<std::int64_t>(0, 9)(random),
          std::uniform_real_distribution<double>(40000, 50000)(random), std::nullopt};
    if (op != 5) r.body = Body(random);
    const auto asked = std::chrono::steady_clock::now();
    bool ok = Stmt().Run("BEGIN TRANSACTION") &&
              Stmt().Run("UPDATE notes SET NoteID = NoteID WHERE 1 = 0");
    const bool as_text = ok && Converted();
    if (as_text && until_converted) {
      Stmt().Run("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
      const double waited =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
              .count();
      if (waited > longest_ms) longest_ms = waited;
      break;
    }
    if (ok) {
      // The parameters in one order for all three: NoteID first.
      const char* sql = remove ? "DELETE FROM notes WHERE NoteID = ?"
                        : rows.count(id)
                            ? "DECLARE @id INT = ?, @c INT = ?, @t FLOAT(53) = ?; UPDATE notes "
                              "SET ClassID = @c, Time_stamp = @t, NoteText = ? WHERE NoteID = @id"
                            : "INSERT INTO notes (NoteID, ClassID, Time_stamp, NoteText) "
                              "VALUES (?, ?, ?, ?)";
      ok = Write(sql, id, remove ? nullptr : &r, as_text);
    }
    ok = ok && Stmt().Run("COMMIT TRANSACTION");
    const double waited =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    if (waited > longest_ms) longest_ms = waited;
    if (!ok) {
      Stmt().Run("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
      ++refused;
      continue;
    }
    ++writes;
    if (as_text) ++converted;
    if (remove) {
      rows.erase(id);
    } else {
      rows[id] = r;
    }
  }
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 2;
  std::fprintf(f, "writes %lld refused %lld converted %lld longest_wait_ms %.1f\n",
               static_cast<long long>(writes), static_cast<long long>(refused),
               static_cast<long long>(converted), longest_ms);
  Print(f, rows);
  std::fclose(f);
  std::rename(tmp.c_str(), argv[2]);
  SQLDisconnect(dbc);
  return 0;
}
