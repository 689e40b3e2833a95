/*
 * Measures the conversion of a notes table on a T-SQL server through FreeTDS beside a row-by-row
 * floor, the server's own set-based copy and the bare driver. The functions ending in Step do one
 * piece of work in a process of their own, and those that measure report their numbers as
 * key=value lines; RunTdsCase is the parent that starts them, reads the numbers back and takes
 * medians. Steps share no memory: the tables on the server carry the state from one to the next,
 * so their order matters. Make comes first, a reset goes before each conversion, compare needs
 * both the converted notes and qel_set_based, and clean comes last.
 */
#include "notes_bench_tds.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "conversion/qeldb_notes_support.h"
#include "db/value.h"
#include "demo_db.h"
#include "notes_bench_relay.h"

namespace notes_bench {

namespace {

// Rows and a long value's prefix per block as the ODBC provider reads them
// from FreeTDS (odbc_recordset.h), for the driver-alone step.
constexpr std::size_t kTdsBlockRows = 16;
// Also the longest body the driver-alone step accepts: TdsDriverStep throws on a longer one, and
// RunTdsCase leaves that step out for cases with larger bodies.
constexpr std::size_t kTdsBlockPrefix = 8192;

// 'value', every quote doubled; {value}, every closing brace doubled.
std::string Quoted(const std::string& v) {
  // a'b becomes 'a''b', and in Braced a}b becomes {a}}b}. Without the doubling, a value holding
  // its own closing character would end early and the rest would be read as further keys.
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

// The column list shared by the text twin and the floor, set-based and driver tables, so that the
// ways of copying store the same columns and types.
constexpr char kTdsNewTable[] =
    "(NoteID INT NOT NULL, ClassID INT NOT NULL, Time_stamp FLOAT(53) NOT NULL, NoteText NTEXT)";

// A missing table is no error, which lets reset and clean run from any state. The name goes into
// the SQL unquoted, so it must be a plain one like the fixed names used here.
void DropIfThere(Tds& tds, const char* table) {
  tds.Exec(std::string("IF OBJECT_ID('") + table + "') IS NOT NULL DROP TABLE " + table);
}

// Wide characters of a body, as the conversion writes it.
std::u16string BodyUnits(const qel::db::Bytes& b) {
  // Two bytes make one unit, low byte first: 41 00 becomes U+0041. Surrogate pairs pass through as
  // two units, and the halving drops an odd last byte.
  std::u16string u(b.size() / 2, u'\0');
  for (std::size_t i = 0; i < u.size(); ++i) {
    u[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  }
  return u;
}

}  // namespace

std::string Env(const char* name) {
  // getenv gives null for an unset variable, and a std::string cannot be built from null.
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string TdsOdbcString() {
  // The variables are read at each call and not kept, so a TDS_PORT in a step's own environment
  // redirects its connections. RunTdsCase relies on this to put the relay in between.
  return "Driver={FreeTDS};Server=" + Braced(Env("TDS_HOST")) + ";Port=" + Env("TDS_PORT") +
         ";Database=" + Braced(Env("TDS_DB")) + ";UID=" + Braced(Env("TDS_USER")) +
         ";PWD=" + Braced(Env("TDS_PASS")) + ";TDS_Version=7.4;ClientCharset=UTF-8";
}

// The server of the TDS_* variables, as a user types it for SQL Server.
std::string TdsAdoString() {
  return "Provider=SQLOLEDB;Data Source=" + Quoted(Env("TDS_HOST") + "," + Env("TDS_PORT")) +
         ";Initial Catalog=" + Quoted(Env("TDS_DB")) + ";User ID=" + Quoted(Env("TDS_USER")) +
         ";Password=" + Quoted(Env("TDS_PASS"));
}

// Back to the table as made: the converted notes dropped, old_notes renamed
// back, the other steps' tables dropped.
int TdsResetStep() {
  Tds tds;
  // old_notes is there once a conversion has renamed its source, and then notes is the converted
  // table and can go. Without old_notes, notes is still the source and must stay.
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
  // Resetting first turns a leftover old_notes back into notes, which is then dropped below;
  // dropping notes alone would leave old_notes behind.
  TdsResetStep();
  Tds tds;
  for (const char* t : {"notes", "qel_notes_text"}) DropIfThere(tds, t);
  return 0;
}

// notes as the conversion finds it (IMAGE, no indexes: the test server keeps
// an index's own name through a rename, so that indexes named after the
// columns would clash with the ones the conversion makes), and its text twin
// for the set-based copy. One transaction per 1,000 rows.
int TdsMakeStep(std::int64_t rows, std::size_t bytes) {
  // CREATE TABLE fails on an existing table, so leftovers of an earlier case go first.
  TdsCleanStep();
  Tds tds;
  tds.Exec(
      "CREATE TABLE notes(NoteID INT NOT NULL, ClassID INT NOT NULL, Time_stamp FLOAT(53) "
      "NOT NULL, NoteText IMAGE)");
  tds.Exec(std::string("CREATE TABLE qel_notes_text") + kTdsNewTable);
  SQLSetConnectAttr(tds.dbc(), SQL_ATTR_AUTOCOMMIT,
                    reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  // Both passes take their rows from the same MakeNote(i), so the two tables hold equal bodies:
  // once bound as bytes for IMAGE, once the same bytes bound as wide characters for NTEXT.
  for (const bool text : {false, true}) {
    SQLHSTMT h = tds.Statement();
    const std::string sql =
        std::string("INSERT INTO ") + (text ? "qel_notes_text" : "notes") + " VALUES (?, ?, ?, ?)";
    Tds::Check(SQLPrepare(h, Tds::Text(sql), SQL_NTS), SQL_HANDLE_STMT, h, "prepare");
    SQLBIGINT id = 0, class_id = 0;
    double ts = 0;
    SQLLEN zero = 0, body_ind = 0;
    // The parameters are bound by address once, and the loop only changes what lies there before
    // each execute. The vector must therefore keep its size, as a reallocation would leave the
    // driver with a stale pointer.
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
      // The indicator counts bytes for both bindings, for wide characters too.
      body_ind = static_cast<SQLLEN>(n.body->size());
      Tds::Check(SQLExecute(h), SQL_HANDLE_STMT, h, "insert");
      // Commits after i = 999, 1999 and so on. With 2,500 rows the last 500 are left to the commit
      // after the loop.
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
  // Notes and bodies are made before the baseline is read and the clock starts, so neither their
  // memory nor the time to make them is charged to the floor. The byte form of each body is let go
  // once widened.
  std::vector<qel::demo::Note> notes;
  std::vector<std::u16string> bodies;
  for (std::int64_t i = 0; i < rows; ++i) {
    notes.push_back(MakeNote(i, bytes));
    bodies.push_back(BodyUnits(*notes.back().body));
    notes.back().body.reset();
  }
  // Baseline first, then the peak reset, then the work: the peak read at the end less this
  // baseline is what the work added.
  const long baseline = StatusKb("VmRSS");
  ResetPeak();
  // The inner block destroys `tds` before the time is read, so opening and releasing the
  // connection are both counted.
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
    // Bound by address below, so it is sized once and never resized; a body may have at most bytes
    // / 2 units.
    std::u16string body(bytes / 2, u' ');
    SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &id, 0, &zero);
    SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &class_id, 0, &zero);
    SQLBindParameter(h, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &ts, 0, &zero);
    SQLBindParameter(h, 4, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR, 1073741823, 0,
                     body.data(), 0, &body_ind);
    for (std::size_t i = 0; i < notes.size(); ++i) {
      id = *notes[i].note_id, class_id = *notes[i].class_id, ts = *notes[i].time_stamp;
      std::copy(bodies[i].begin(), bodies[i].end(), body.begin());
      // In bytes, not units: 100 units give 200.
      body_ind = static_cast<SQLLEN>(bodies[i].size() * sizeof(char16_t));
      Tds::Check(SQLExecute(h), SQL_HANDLE_STMT, h, "insert");
    }
  }
  Report("seconds", Seconds(start));
  Report("baseline_kb", baseline);
  Report("peak_kb", StatusKb("VmHWM"));
  return 0;
}

// The two ways of storing `batch` rows with one request, measured alone on
// the same rows: an array of parameter sets (SQL_ATTR_PARAMSET_SIZE) for the
// one-row INSERT, prepared once; and a multi-row INSERT of `batch` rows run
// directly with its parameters bound, as the provider's UpdateBatch does.
int TdsBatchWaysStep(std::int64_t rows, std::size_t bytes, std::int64_t batch, bool arrays) {
  const auto n = static_cast<std::size_t>(batch);
  std::vector<SQLBIGINT> ids(n), classes(n);
  std::vector<double> stamps(n);
  std::vector<SQLLEN> zero(n, 0), body_ind(n, 0);
  const std::size_t width = bytes / 2 + 1;  // units per body, with room for the end
  std::vector<char16_t> bodies(n * width, u' ');
  // Loads rows `first` onwards into the arrays. Row k of the batch owns `width` units from k *
  // width: with 200 bytes the width is 101 and row 2 starts at unit 202. A shorter body leaves old
  // units behind it, so the length in body_ind decides where it ends.
  auto fill = [&](std::int64_t first, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      const qel::demo::Note note = MakeNote(first + static_cast<std::int64_t>(k), bytes);
      ids[k] = *note.note_id, classes[k] = *note.class_id, stamps[k] = *note.time_stamp;
      const std::u16string units = BodyUnits(*note.body);
      std::copy(units.begin(), units.end(), bodies.begin() + static_cast<long>(k * width));
      body_ind[k] = static_cast<SQLLEN>(units.size() * sizeof(char16_t));
    }
  };
  const Clock::time_point start = Clock::now();
  {
    Tds tds;
    tds.Exec(std::string("CREATE TABLE qel_floor") + kTdsNewTable);
    const std::string one =
        "INSERT INTO qel_floor (NoteID, ClassID, Time_stamp, NoteText) VALUES (?, ?, ?, ?)";
    SQLHSTMT h = tds.Statement();
    if (arrays) {
      // Column-wise binding: each parameter has an array of its own. The driver finds the next
      // body by the buffer length given for parameter 4, which must therefore be the stride of
      // `bodies` in bytes.
      SQLSetStmtAttr(h, SQL_ATTR_PARAM_BIND_TYPE, SQL_PARAM_BIND_BY_COLUMN, 0);
      SQLSetStmtAttr(h, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(n), 0);
      Tds::Check(SQLPrepare(h, Tds::Text(one), SQL_NTS), SQL_HANDLE_STMT, h, "prepare");
      SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, ids.data(), 0,
                       zero.data());
      SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, classes.data(), 0,
                       zero.data());
      SQLBindParameter(h, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, stamps.data(), 0,
                       zero.data());
      SQLBindParameter(h, 4, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR, 1073741823, 0,
                       bodies.data(), static_cast<SQLLEN>(width * sizeof(char16_t)),
                       body_ind.data());
    }
    for (std::int64_t first = 0; first < rows; first += batch) {
      // The last batch may be short: 250 rows in batches of 100 run as 100, 100 and 50.
      const std::size_t count =
          static_cast<std::size_t>(std::min<std::int64_t>(batch, rows - first));
      fill(first, count);
      if (arrays) {
        // The arrays still hold the batch before behind the rows just filled, so without the
        // smaller count a short last batch would store some of those rows again.
        if (count != n)
          SQLSetStmtAttr(h, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(count), 0);
        // The parameter sets can each give a result of their own. Reading on to SQL_NO_DATA brings
        // up an error from a later set and leaves the statement free for the next execute.
        SQLRETURN rc = SQLExecute(h);
        Tds::Check(rc, SQL_HANDLE_STMT, h, "insert");
        while ((rc = SQLMoreResults(h)) != SQL_NO_DATA) Tds::Check(rc, SQL_HANDLE_STMT, h, "more");
        continue;
      }
      // The text is rebuilt for each batch, as its markers follow the row count: 3 rows make 12
      // parameters.
      std::string sql = "INSERT INTO qel_floor (NoteID, ClassID, Time_stamp, NoteText) VALUES ";
      for (std::size_t k = 0; k < count; ++k) sql += k == 0 ? "(?, ?, ?, ?)" : ", (?, ?, ?, ?)";
      // Drops the bindings of the batch before, which for a short last batch would be more than
      // the new statement has markers.
      SQLFreeStmt(h, SQL_RESET_PARAMS);
      // Parameter numbers run on across the rows: row k, counted from 0, takes 4k + 1 to 4k + 4.
      SQLUSMALLINT p = 1;
      for (std::size_t k = 0; k < count; ++k) {
        SQLBindParameter(h, p++, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &ids[k], 0,
                         &zero[k]);
        SQLBindParameter(h, p++, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &classes[k], 0,
                         &zero[k]);
        SQLBindParameter(h, p++, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &stamps[k], 0,
                         &zero[k]);
        SQLBindParameter(h, p++, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR, 1073741823, 0,
                         bodies.data() + k * width, 0, &body_ind[k]);
      }
      SQLRETURN rc = SQLExecDirect(h, Tds::Text(sql), SQL_NTS);
      Tds::Check(rc, SQL_HANDLE_STMT, h, "insert");
      while ((rc = SQLMoreResults(h)) != SQL_NO_DATA) Tds::Check(rc, SQL_HANDLE_STMT, h, "more");
    }
    // Asked before the block ends, so this query is part of the reported time.
    Report("rows", std::stod(tds.One("SELECT COUNT(*) FROM qel_floor")));
  }
  Report("seconds", Seconds(start));
  return 0;
}

// The server's own copy from the text twin: the same CREATE TABLE, one
// INSERT ... SELECT and the three indexes. The server cannot cast bytes to
// UTF-16 text, so the decoding is not part of it.
int TdsSetBasedStep() {
  // The rows never leave the server in this step, so its memory above the baseline is just that of
  // the client's connection.
  const long baseline = StatusKb("VmRSS");
  ResetPeak();
  const Clock::time_point start = Clock::now();
  {
    Tds tds;
    tds.Exec(std::string("CREATE TABLE qel_set_based") + kTdsNewTable);
    tds.Exec(
        "INSERT INTO qel_set_based (NoteID, ClassID, Time_stamp, NoteText) SELECT NoteID, "
        "ClassID, Time_stamp, NoteText FROM qel_notes_text");
    // Built once the rows are stored, so the INSERT does not have to keep them up to date row by
    // row.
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
    // Set before the statement is executed, when the cursor's type is fixed. A server cursor lets
    // the INSERT run on the same connection between two fetches, which a default result set still
    // being read would block.
    SQLSetStmtAttr(source, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_DYNAMIC),
                   0);
    SQLSetStmtAttr(source, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_READ_ONLY),
                   0);
    // The driver writes the row count and the row states through these pointers at each fetch, so
    // both must live as long as the fetching goes on.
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
    // One array holds the indicators of all four columns, 16 entries each: those of column 4 start
    // at 48, so the body length of row r is ind[48 + r].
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
    // SQL_DATA_AT_EXEC makes the driver ask for the body during the execute. The 4 bound as its
    // pointer is a token that SQLParamData hands back, not an address to read from.
    SQLLEN zero = 0, at_exec = SQL_DATA_AT_EXEC;
    SQLBindParameter(insert, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &id, 0, &zero);
    SQLBindParameter(insert, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &class_id, 0,
                     &zero);
    SQLBindParameter(insert, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &ts, 0, &zero);
    SQLBindParameter(insert, 4, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR, 1073741823, 0,
                     reinterpret_cast<SQLPOINTER>(4), 0, &at_exec);
    for (SQLRETURN rc; (rc = SQLFetchScroll(source, SQL_FETCH_NEXT, 0)) != SQL_NO_DATA;) {
      Tds::Check(rc, SQL_HANDLE_STMT, source, "fetch");
      // `fetched` falls below the block size at the end of the table: 40 rows come as 16, 16 and
      // 8.
      for (SQLULEN r = 0; r < fetched; ++r, ++rows) {
        const SQLLEN body_len = ind[3 * kTdsBlockRows + r];
        // A negative length marks a NULL or an unknown size, and one above 8,192 a body cut short
        // by the bound column. Neither can be copied from the block, so the step stops instead of
        // storing part of a body.
        if (body_len < 0 || body_len > static_cast<SQLLEN>(kTdsBlockPrefix)) {
          throw std::runtime_error("a body does not fit a block");
        }
        id = ids[r], class_id = classes[r], ts = stamps[r];
        // The execute stops with SQL_NEED_DATA, the first SQLParamData moves on to the waiting
        // parameter, and SQLPutData hands over the body in one piece. The second SQLParamData ends
        // the data and completes the insert, so its return code is the one checked.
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
  // Counts the joined pairs that agree in the other three columns. The casts are needed because
  // T-SQL does not compare NTEXT with an equals sign.
  const std::string same = tds.One(
      "SELECT COUNT(*) FROM notes n JOIN qel_set_based s ON s.NoteID = n.NoteID WHERE "
      "n.ClassID = s.ClassID AND n.Time_stamp = s.Time_stamp AND CAST(n.NoteText AS "
      "NVARCHAR(MAX)) = CAST(s.NoteText AS NVARCHAR(MAX))");
  const std::string count = tds.One("SELECT COUNT(*) FROM notes");
  Report("same", same.empty() ? 0L : std::stol(same));
  Report("count", count.empty() ? 0L : std::stol(count));
  // Every row must match and notes must hold no others: with 100 rows, 100 matches out of a count
  // of 101 still give 1.
  return same == std::to_string(rows) && count == same ? 0 : 1;
}

TdsResult RunTdsCase(const TdsCase& c, const fs::path& work, int repeat) {
  fs::create_directories(work);
  const std::string count_file = (work / "requests").string();
  // Given to the steps whose requests are counted: the preloaded library does the counting, and
  // the file named here brings the count back to this process.
  const std::vector<std::string> counting = {"LD_PRELOAD=" QEL_COUNT_REQUESTS,
                                             "QEL_REQUEST_COUNT=" + count_file};
  // To be called once right after each counted step. Removing the file means that a step which
  // leaves no count throws here instead of passing off the count before it. "requests=1234" gives
  // 1234, as the prefix is 9 characters long.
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

  // Across a network: the conversions and the floor reach the server
  // through the relay; making, resetting and checking go straight to it.
  std::optional<DelayRelay> relay;
  std::vector<std::string> via = counting;
  if (c.delay_us > 0) {
    // The optional lives until the function returns, so the relay outlasts the steps that use it.
    // The new port goes into the children's environment alone; this process keeps the real one.
    relay.emplace(std::stoi(Env("TDS_PORT")), std::chrono::microseconds(c.delay_us));
    via.push_back("TDS_PORT=" + std::to_string(relay->port()));
  }
  std::vector<double> ours_s, copy_s, floor_s, set_s;
  // One slot per batch size, six being the longest list of sizes below; a longer list needs more
  // slots here.
  std::vector<std::vector<double>> batch_s(6), batch_copy_s(6);
  TdsResult r{&c, 0, 0, 0, 0, 0, 0, 0, 0, {}};
  for (int i = 0; i < repeat; ++i) {
    RunStep({"--tds-reset"});
    const StepResult ours = RunStep({"--tds-convert"}, via);
    // Integer division counts the full progress intervals, and two more statuses are expected:
    // with an interval of 1,000, 20,500 rows would give 22.
    const long expected_statuses =
        static_cast<long>(c.rows / qel::qeldbNotesSupport::kProgressEvery) + 2;
    if (ours.Number("result") != 0 || ours.Number("boxes") != 0 ||
        ours.Number("statuses") != static_cast<double>(expected_statuses)) {
      throw std::runtime_error(std::string(c.id) + ": the conversion did not complete cleanly");
    }
    // Each repeat overwrites the request figures, so the last one stays. Times are gathered for a
    // median, and memory keeps the largest value seen.
    r.ours_requests = requests() / rows;
    ours_s.push_back(ours.Number("seconds"));
    copy_s.push_back(ours.Number("copy_seconds"));
    r.ours_above_mib =
        std::max(r.ours_above_mib, Mib(ours.Number("peak_kb") - ours.Number("baseline_kb")));
    const StepResult floor =
        RunStep({"--tds-floor", std::to_string(c.rows), std::to_string(c.body_bytes)}, via);
    r.floor_requests = requests() / rows;
    floor_s.push_back(floor.Number("seconds"));
    set_s.push_back(RunStep({"--tds-set-based"}).Number("seconds"));
    // Compared while both the converted notes and qel_set_based are there, since the next reset
    // drops them.
    if (i == 0) RunStep({"--tds-compare", std::to_string(c.rows)});
    // The batch sizes of convert --batch-size tried: bodies above a few KB
    // are bounded by the batch's bytes, whatever the rows asked for.
    const std::vector<std::int64_t> sizes =
        c.body_bytes > 8 * kKiB ? std::vector<std::int64_t>{10, 100}
                                : std::vector<std::int64_t>{10, 50, 100, 250, 500, 1000};
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      RunStep({"--tds-reset"});
      const StepResult b = RunStep({"--tds-convert", std::to_string(sizes[k])}, via);
      if (b.Number("result") != 0 || b.Number("boxes") != 0 ||
          b.Number("statuses") != static_cast<double>(expected_statuses)) {
        throw std::runtime_error(std::string(c.id) + ": the batched conversion did not complete");
      }
      const double req = requests() / rows;
      if (i == 0) {  // the rows checked against the server's own copy
        // The reset before this conversion dropped qel_set_based, so it is made again for the
        // comparison.
        RunStep({"--tds-set-based"});
        RunStep({"--tds-compare", std::to_string(c.rows)});
      }
      batch_s[k].push_back(b.Number("seconds"));
      batch_copy_s[k].push_back(b.Number("copy_seconds"));
      if (i == 0) {
        // Added in the first repeat only, in the order of `sizes`, so index k matches batch_s[k].
        // The request and memory figures are those of this first run; the two zeros are replaced
        // by medians after the loop.
        r.batches.push_back(
            {sizes[k], 0, 0, req, Mib(b.Number("peak_kb") - b.Number("baseline_kb"))});
      }
      std::fprintf(stderr, "%s: run %d: --batch-size %lld %.3f s, %.3f requests/row\n", c.id, i + 1,
                   static_cast<long long>(sizes[k]), batch_s[k].back(), req);
    }
    std::fprintf(stderr, "%s: run %d: ours %.3f s, floor %.3f s, set-based %.3f s\n", c.id, i + 1,
                 ours_s.back(), floor_s.back(), set_s.back());
  }
  // The last conversion left its own table under the name notes; the driver step needs the source
  // back there.
  RunStep({"--tds-reset"});
  // The driver's copy reads each body with its block, as only bodies of a
  // piece are read.
  if (c.body_bytes <= 8 * kKiB && c.delay_us == 0) {
    // Run once, since only its memory is used, and its row count must match so that the peak
    // belongs to a full copy.
    const StepResult driver = RunStep({"--tds-driver"});
    if (driver.Number("rows") != rows)
      throw std::runtime_error(std::string(c.id) + ": driver copy");
    r.driver_above_mib = Mib(driver.Number("peak_kb") - driver.Number("baseline_kb"));
  }
  RunStep({"--tds-clean"});
  r.ours_s = Median(ours_s);
  r.copy_s = Median(copy_s);
  r.floor_s = Median(floor_s);
  r.set_based_s = Median(set_s);
  // Goes by the sizes actually tried, so the empty vectors of unused slots never reach Median.
  for (std::size_t k = 0; k < r.batches.size(); ++k) {
    r.batches[k].seconds = Median(batch_s[k]);
    r.batches[k].copy_seconds = Median(batch_copy_s[k]);
  }
  return r;
}

}  // namespace notes_bench
