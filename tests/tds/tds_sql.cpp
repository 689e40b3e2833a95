/*
 * Gives the tests a separate ODBC connection for building tables and reading the database back.
 * Statement text is turned into UTF-16 by Units and run on a Stmt that lives for one call, either
 * through Exec, which drains every result, or through Query, which collects the rows of one result
 * set. Column narrows Query to its first column, and the catalog readers, counts and lock checks
 * are built on Column. InsertNotes alone prepares a statement and binds parameters. ODBC failures
 * checked along these paths end in Fail, which throws std::runtime_error; DropLogin and
 * WaitsOnLockOf catch that type to decide what to do next.
 */
#include "tds_sql.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "db/utf16.h"
#include "support/tds_server.h"

namespace qel::test {

namespace {

// Goes from UTF-8 to UTF-16LE bytes and then to 16-bit units, because the wide ODBC calls take
// their lengths in characters, not bytes. Callers cast the result to SQLWCHAR*, which relies on
// SQLWCHAR being two bytes wide, and keep it in a non-const local since ODBC's pointers are not
// const.
std::u16string Units(const std::string& utf8) {
  const std::string le = db::Utf8ToUtf16Le(utf8);
  std::u16string out;
  db::Utf16LeUnits units;
  units.Append(reinterpret_cast<const unsigned char*>(le.data()), le.size(), out);
  return out;
}

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char may hold.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A NULL or binary value becomes an empty string here, so callers that parse a number from it must
// expect a count.
std::string Text(const db::Value& v) {
  return v.kind() == db::Value::Kind::kText ? v.AsText() : "";
}

// Frees the handle, and any cursor open on it, on every way out of a method, exceptions included.
// Fail copies the diagnostics into its message before it throws, so they are read while the handle
// still exists.
class Stmt {
 public:
  explicit Stmt(SQLHDBC dbc) { SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h); }
  ~Stmt() { SQLFreeHandle(SQL_HANDLE_STMT, h); }
  SQLHSTMT h = SQL_NULL_HSTMT;
};

}  // namespace

// Query uses this for its text columns too, since they are fetched as wide characters.
std::string BodyText(const db::Bytes& bytes) {
  std::string out;
  db::Utf16LeToUtf8 decoder;
  decoder.Append(bytes.data(), bytes.size(), out);
  decoder.Finish(out);
  return out;
}

// The order is fixed by ODBC: the version must be set on the environment before a connection
// handle can be allocated from it. The password is kept only so that Fail can mask it.
TdsSql::TdsSql(const TdsServer& server) : password_(server.password) {
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
  SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
  std::u16string cs = Units(server.OdbcConnectionString());
  const SQLRETURN rc = SQLDriverConnectW(dbc_, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()),
                                         static_cast<SQLSMALLINT>(cs.size()), nullptr, 0, nullptr,
                                         SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) Fail(SQL_HANDLE_DBC, dbc_, "connecting to the T-SQL server");
}

// Runs in the reverse of the order of creation; a connection handle cannot be freed while
// connected, nor an environment that still has connections.
TdsSql::~TdsSql() {
  SQLDisconnect(dbc_);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

// Diagnostic records are numbered from 1 and read until the driver has no more. A text longer than
// the buffer is cut but still counts as success, so the loop goes on to the next record.
void TdsSql::Fail(SQLSMALLINT type, SQLHANDLE handle, const std::string& what) {
  std::string msg = what + ":";
  SQLCHAR state[6] = {}, text[1024] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  for (SQLSMALLINT rec = 1;
       SQL_SUCCEEDED(SQLGetDiagRec(type, handle, rec, state, &native, text, sizeof text, &len));
       ++rec) {
    msg +=
        " [" + std::string(reinterpret_cast<char*>(state)) + "] " + reinterpret_cast<char*>(text);
  }
  // An empty password must skip the loop, as find would match it at position 0 each time.
  for (std::size_t at = password_.empty() ? std::string::npos : msg.find(password_);
       at != std::string::npos; at = msg.find(password_)) {
    msg.replace(at, password_.size(), "****");
  }
  throw std::runtime_error(msg);
}

void TdsSql::Exec(const std::string& sql) {
  Stmt st(dbc_);
  std::u16string text = Units(sql);
  SQLRETURN rc = SQLExecDirectW(st.h, reinterpret_cast<SQLWCHAR*>(text.data()),
                                static_cast<SQLINTEGER>(text.size()));
  // A batch yields one result per statement, and an error in a later one shows up only when
  // SQLMoreResults reaches it. SQL_NO_DATA is also what an UPDATE or DELETE that touches no row
  // returns, so it is not a failure.
  while (rc != SQL_NO_DATA) {
    if (!SQL_SUCCEEDED(rc)) Fail(SQL_HANDLE_STMT, st.h, sql);
    rc = SQLMoreResults(st.h);
  }
}

std::vector<std::vector<db::Value>> TdsSql::Query(const std::string& sql) {
  Stmt st(dbc_);
  std::u16string text = Units(sql);
  if (!SQL_SUCCEEDED(SQLExecDirectW(st.h, reinterpret_cast<SQLWCHAR*>(text.data()),
                                    static_cast<SQLINTEGER>(text.size())))) {
    Fail(SQL_HANDLE_STMT, st.h, sql);
  }
  SQLSMALLINT columns = 0;
  SQLNumResultCols(st.h, &columns);
  // ODBC numbers columns from 1, this vector from 0, hence c - 1 throughout.
  std::vector<bool> bytes(static_cast<std::size_t>(columns));
  for (SQLUSMALLINT c = 1; c <= columns; ++c) {
    SQLSMALLINT type = 0;
    SQLDescribeCol(st.h, c, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr);
    bytes[c - 1] = type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
  }
  std::vector<std::vector<db::Value>> rows;
  for (SQLRETURN rc; (rc = SQLFetch(st.h)) != SQL_NO_DATA;) {
    if (!SQL_SUCCEEDED(rc)) Fail(SQL_HANDLE_STMT, st.h, sql);
    std::vector<db::Value>& row = rows.emplace_back();
    for (SQLUSMALLINT c = 1; c <= columns; ++c) {
      db::Bytes value;
      bool is_null = false;
      unsigned char buf[65536];
      // SQLGetData hands over a long value in pieces, and ind reports what was left before the
      // call, not what was written. Wide text loses two bytes of each full buffer to the
      // terminator, so room is 65534 there and 65536 for bytes. A text of 100000 bytes gives ind
      // 100000 and adds 65534, then gives ind 34466, adds that and stops.
      for (SQLLEN ind = 0;;) {
        rc = SQLGetData(st.h, c, bytes[c - 1] ? SQL_C_BINARY : SQL_C_WCHAR, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) Fail(SQL_HANDLE_STMT, st.h, sql);
        if (ind == SQL_NULL_DATA) {
          is_null = true;
          break;
        }
        const std::size_t room = bytes[c - 1] ? sizeof buf : sizeof buf - sizeof(SQLWCHAR);
        const bool more = ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > room;
        value.insert(value.end(), buf, buf + (more ? room : static_cast<std::size_t>(ind)));
        if (!more) break;
      }
      if (is_null) {
        // NULL stays apart from a zero-length value, which has ind 0 and ends as an empty Binary
        // or Text.
        row.emplace_back();
      } else if (bytes[c - 1]) {
        row.push_back(db::Value::Binary(std::move(value)));
      } else {
        // Decoding waits until all pieces are joined, so a surrogate pair split between two of
        // them is whole again.
        row.push_back(db::Value::Text(BodyText(value)));
      }
    }
  }
  return rows;
}

std::vector<db::Value> TdsSql::Column(const std::string& sql) {
  std::vector<db::Value> out;
  for (auto& row : Query(sql)) out.push_back(row.empty() ? db::Value() : row[0]);
  return out;
}

void TdsSql::DropConversionTables() {
  for (const char* t : {"notes", "new_notes", "old_notes"}) {
    Exec(std::string("IF OBJECT_ID('") + t + "') IS NOT NULL DROP TABLE " + t);
  }
}

// `extra` is pasted directly after the last column, so it has to bring its own leading comma, as
// in ", Extra INT".
void TdsSql::CreateNotes(const std::vector<demo::Note>& notes, const std::string& body_type,
                         const std::string& extra) {
  Exec(
      "CREATE TABLE notes(NoteID INT NULL, ClassID INT NULL, Time_stamp FLOAT(53) NULL, NoteText " +
      body_type + " NULL" + extra + ")");
  InsertNotes("notes", notes);
  // Not named after their columns: the test server derives an index's own
  // name from the index's and the table's names when it is created and keeps
  // it through a rename, so that an index NoteID on the new notes would clash
  // with one on old_notes; on SQL Server index names only have to differ
  // within a table.
  for (const char* c : {"NoteID", "ClassID", "Time_stamp"}) {
    Exec(std::string("CREATE INDEX [ix_notes_") + c + "] ON notes(" + c + ")");
  }
}

void TdsSql::InsertNotes(const std::string& table, const std::vector<demo::Note>& notes) {
  Stmt st(dbc_);
  const std::string sql =
      "INSERT INTO " + table + " (NoteID, ClassID, Time_stamp, NoteText) VALUES (?, ?, ?, ?)";
  if (!SQL_SUCCEEDED(
          SQLPrepare(st.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS))) {
    Fail(SQL_HANDLE_STMT, st.h, sql);
  }
  // The first three parameters are bound once by address; SQLExecute reads whatever these
  // variables hold at that moment, so they must outlive the loop.
  SQLBIGINT id = 0, class_id = 0;
  double time_stamp = 0;
  SQLLEN id_ind = 0, class_ind = 0, time_ind = 0, body_ind = 0;
  SQLBindParameter(st.h, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &id, 0, &id_ind);
  SQLBindParameter(st.h, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &class_id, 0,
                   &class_ind);
  SQLBindParameter(st.h, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &time_stamp, 0,
                   &time_ind);
  static unsigned char nothing = 0;
  for (const demo::Note& n : notes) {
    id = n.note_id.value_or(0);
    // For fixed-size types the indicator only tells NULL from not NULL; the 0 is not a length.
    id_ind = n.note_id ? 0 : SQL_NULL_DATA;
    class_id = n.class_id.value_or(0);
    class_ind = n.class_id ? 0 : SQL_NULL_DATA;
    time_stamp = n.time_stamp.value_or(0);
    time_ind = n.time_stamp ? 0 : SQL_NULL_DATA;
    // Here the indicator is the byte length, so an empty body (0) is stored as an empty value and
    // a missing one as NULL.
    body_ind = n.body ? static_cast<SQLLEN>(n.body->size()) : SQL_NULL_DATA;
    void* body = n.body && !n.body->empty() ? const_cast<unsigned char*>(n.body->data()) : &nothing;
    // Bound anew for each note because the buffer's address and size change. The column size is
    // kept at 1 or more, even for an empty or missing body, and `nothing` supplies a valid address
    // when there are no bytes to point at.
    SQLBindParameter(st.h, 4, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY,
                     std::max<SQLULEN>(1, n.body ? n.body->size() : 1), 0, body, 0, &body_ind);
    if (!SQL_SUCCEEDED(SQLExecute(st.h))) Fail(SQL_HANDLE_STMT, st.h, sql);
  }
}

// Sorting is on the composed string, so the tables come before the triggers.
std::vector<std::string> TdsSql::ConversionObjects() {
  std::vector<std::string> names;
  for (const db::Value& v : Column(
           "SELECT CASE type WHEN 'TR' THEN 'trigger ' ELSE 'table ' END + name FROM sys.objects "
           "WHERE type IN ('U', 'TR') AND name IN ('notes', 'new_notes', 'old_notes', "
           "'qel_notes_changes', 'qel_notes_changes_insert', 'qel_notes_changes_update', "
           "'qel_notes_changes_delete') ORDER BY 1")) {
    names.push_back(v.AsText());
  }
  return names;
}

std::vector<std::string> TdsSql::ConversionTables() {
  std::vector<std::string> out;
  for (const db::Value& v : Column("SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE "
                                   "TABLE_TYPE = 'BASE TABLE' AND TABLE_NAME IN ('notes', "
                                   "'new_notes', 'old_notes')")) {
    out.push_back(Lower(Text(v)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Returns an empty string when the table or column does not exist.
std::string TdsSql::ColumnType(const std::string& table, const std::string& column) {
  const std::vector<db::Value> v =
      Column("SELECT DATA_TYPE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = '" + table +
             "' AND COLUMN_NAME = '" + column + "'");
  return v.empty() ? "" : Lower(Text(v[0]));
}

// A column that takes part in two indexes is listed twice, and an index over two columns adds
// both.
std::vector<std::string> TdsSql::IndexedColumns(const std::string& table) {
  std::vector<std::string> out;
  for (const db::Value& v :
       Column("SELECT c.name FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = "
              "i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = "
              "ic.object_id AND c.column_id = ic.column_id WHERE i.object_id = OBJECT_ID('" +
              table + "')")) {
    out.push_back(Lower(Text(v)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::int64_t TdsSql::Count(const std::string& table) {
  const std::vector<db::Value> v = Column("SELECT COUNT(*) FROM " + table);
  return v.empty() ? -1 : std::stoll(Text(v[0]));
}

std::int64_t TdsSql::SessionsOf(pid_t client) {
  const std::vector<db::Value> v = Column(
      "SELECT COUNT(*) FROM sys.dm_exec_sessions WHERE session_id IS NOT NULL AND "
      "host_process_id = " +
      std::to_string(client));
  return v.empty() ? -1 : std::stoll(Text(v[0]));
}

// DropLogin takes the catalog lock itself, so it runs before the lock is taken here. A password
// like a'b is written as 'a''b'; the name goes in unquoted and must be a plain identifier.
void TdsSql::CreateLogin(const std::string& name, const std::string& password) {
  DropLogin(name);
  std::string literal;
  for (char c : password) literal += c == '\'' ? std::string("''") : std::string(1, c);
  const ServerCatalogLock lock;
  Exec("CREATE LOGIN " + name + " WITH PASSWORD = '" + literal + "'");
  Exec("CREATE USER " + name + " FOR LOGIN " + name);
}

void TdsSql::DropLogin(const std::string& name) {
  {
    const ServerCatalogLock lock;
    Exec("IF EXISTS (SELECT 1 FROM sys.database_principals WHERE name = '" + name +
         "') DROP USER " + name);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    try {
      // Taken afresh for each attempt and released before the handler runs, so the lock is not
      // held during the sleep between attempts.
      const ServerCatalogLock lock;
      Exec("IF EXISTS (SELECT 1 FROM sys.server_principals WHERE name = '" + name +
           "') DROP LOGIN " + name);
      return;
    } catch (const std::runtime_error& e) {
      // Only the refusal for a live session is retried, recognised by its wording in the message
      // Fail built; any other error, or this one past the deadline, goes to the caller.
      if (std::string(e.what()).find("currently logged in") == std::string::npos ||
          std::chrono::steady_clock::now() > deadline) {
        throw;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// In the fallback query h is a granted lock of the holder and w an ungranted request of some other
// session; the holder's own waits are left out.
bool TdsSql::WaitsOnLockOf(std::int64_t holder) {
  const std::string id = std::to_string(holder);
  std::vector<db::Value> v;
  try {
    // SQL Server's view of its requests.
    v = Column("SELECT COUNT(*) FROM sys.dm_exec_requests WHERE blocking_session_id = " + id);
  } catch (const std::runtime_error&) {
    // The test server has no sys.dm_exec_requests; its engine's own locks
    // (their holders' ids are the session ids) tell a wait on one: a
    // table's, or a transaction's (a name the holder's transaction made).
    v = Column(
        "SELECT COUNT(*) FROM pg_catalog.pg_locks w JOIN pg_catalog.pg_locks h ON h.locktype = "
        "w.locktype AND (h.relation = w.relation OR h.transactionid = w.transactionid) WHERE "
        "h.granted = 'true' AND w.granted = 'false' AND h.pid = " +
        id + " AND w.pid <> " + id);
  }
  return !v.empty() && std::stoll(Text(v[0])) > 0;
}

// The condition is tested before the clock, so it is tried at least once even with a bound of
// zero. A slow `done` is not interrupted and can overrun the bound.
bool WaitUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qel::test
