/*
 * Gives tests direct access to a SQLite file beside the code under test, and runs the conversion
 * on it. RunSql prepares a file, ConvertOnce runs the service on a connection, and the Inspect
 * methods then read the result through the sqlite3 library rather than through the db layer being
 * tested. Inspect keeps only a path: its queries go through short-lived read-only Db objects, so
 * an answer reflects the file at the time of the call. OpenRefusing slips a recording wrapper
 * under a connection to make a chosen statement fail.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "conversion/qeldb_notes_support.h"
#include "db/connection_string.h"

namespace qel::test {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "qeltest-XXXXXX").string();
  // mkdtemp replaces the X's in place and creates the directory, so templ holds the real name only
  // after this call.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::map<std::string, std::string> Files(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // A fresh stream for each entry: inserting an empty file's buffer sets failbit, which would
    // otherwise block the entries after it.
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[entry.path().filename().string()] = bytes.str();
  }
  return files;
}

void RunSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 30000);  // a run's transaction in hand is waited for
  char* err = nullptr;
  // Runs the statements of sql in turn and stops at the first that fails; err stays null on
  // success.
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

std::string SqliteConnectionString(const std::string& path) {
  return "Provider=SQLite;Data Source=" + path;
}

namespace {

class Db {
 public:
  explicit Db(const std::string& path) {
    // Read-only mode also means that a missing file is an error here instead of being created
    // empty.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + path);
    }
  }
  ~Db() { sqlite3_close(db_); }
  // Calls row once for each result row and not at all for an empty result, so callers set their
  // default beforehand. The statement is finalized afterwards, so row must copy what it needs.
  template <typename Row>
  void Query(const std::string& sql, Row row) const {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      std::string msg = sqlite3_errmsg(db_);
      throw std::runtime_error(sql + ": " + msg);
    }
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
  }

 private:
  sqlite3* db_ = nullptr;
};

// NULL and empty text both give "", so Column looks at the type before calling this.
std::string Text(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  return t ? reinterpret_cast<const char*>(t) : "";
}

std::string Quote(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

std::vector<std::string> Inspect::Tables() const {
  std::vector<std::string> out;
  Db(path).Query(
      "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name",
      [&](sqlite3_stmt* st) { out.push_back(Text(st, 0)); });
  return out;
}

std::vector<std::string> Inspect::Indexes(const std::string& table) const {
  std::vector<std::string> out;
  // The indexes SQLite makes itself for PRIMARY KEY and UNIQUE have a NULL sql and are left out.
  Db(path).Query("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=" +
                     std::string("'") + table + "' AND sql IS NOT NULL",
                 [&](sqlite3_stmt* st) {
                   std::string name = Text(st, 0);
                   // Indexes whose name is taken on another table carry a "~n" suffix.
                   if (auto tilde = name.rfind('~'); tilde != std::string::npos) {
                     name.resize(tilde);
                   }
                   out.push_back(name);
                 });
  // Sorted after the suffixes are cut, because that can change the order: NoteID2 sorts before
  // NoteID~2, but after NoteID.
  std::sort(out.begin(), out.end());
  return out;
}

std::int64_t Inspect::Count(const std::string& table) const {
  std::int64_t n = -1;
  Db(path).Query("SELECT count(*) FROM " + Quote(table),
                 [&](sqlite3_stmt* st) { n = sqlite3_column_int64(st, 0); });
  return n;
}

// The name must match in case as well; an unknown column or table gives "".
std::string Inspect::DeclaredType(const std::string& table, const std::string& column) const {
  std::string type;
  Db(path).Query("PRAGMA table_info(" + Quote(table) + ")", [&](sqlite3_stmt* st) {
    if (Text(st, 1) == column) type = Text(st, 2);
  });
  return type;
}

std::string Inspect::RowOrder(const std::string& table) const {
  const Db db(path);
  bool without_rowid = false;
  db.Query("SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = '" + table + "'",
           [&](sqlite3_stmt* st) { without_rowid = sqlite3_column_int(st, 0) != 0; });
  std::vector<std::string> declared;
  std::vector<std::pair<int, std::string>> key;
  // table_xinfo also lists generated and hidden columns, whose names can hide a rowid alias too.
  // Field 5 is the column's place in the primary key, counted from 1, or 0 outside it.
  db.Query("PRAGMA table_xinfo(" + Quote(table) + ")", [&](sqlite3_stmt* st) {
    // SQLite ignores case in column names, so a column RowID hides rowid.
    declared.push_back(db::LowerAscii(Text(st, 1)));
    if (sqlite3_column_int(st, 5) > 0) key.emplace_back(sqlite3_column_int(st, 5), Text(st, 1));
  });
  if (without_rowid) {
    // Sorts by place in the key, not by declaration: columns a, b with PRIMARY KEY(b, a) give (1,
    // b), (2, a), hence "b", "a".
    std::sort(key.begin(), key.end());
    std::string order;
    for (const auto& [n, name] : key) order += (order.empty() ? "" : ", ") + Quote(name);
    return order;
  }
  for (const char* alias : {"rowid", "oid", "_rowid_"}) {
    if (std::find(declared.begin(), declared.end(), alias) == declared.end()) return alias;
  }
  throw std::runtime_error(table + " hides every name of its rowid");
}

std::vector<db::Value> Inspect::Column(const std::string& table, const std::string& column) const {
  std::vector<db::Value> out;
  // A fixed order lets the values of separate Column calls be matched up by row.
  const std::string order = RowOrder(table);
  Db(path).Query(
      "SELECT " + Quote(column) + " FROM " + Quote(table) + " ORDER BY " + order,
      [&](sqlite3_stmt* st) {
        switch (sqlite3_column_type(st, 0)) {
          case SQLITE_NULL:
            out.emplace_back();
            break;
          case SQLITE_INTEGER:
            out.push_back(db::Value::Integer(sqlite3_column_int64(st, 0)));
            break;
          case SQLITE_FLOAT:
            out.push_back(db::Value::Real(sqlite3_column_double(st, 0)));
            break;
          case SQLITE_TEXT:
            out.push_back(db::Value::Text(Text(st, 0)));
            break;
          default: {
            // An empty blob comes back as a null pointer with length 0, which makes an empty
            // Bytes, distinct from the NULL case.
            const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, 0));
            out.push_back(db::Value::Binary(db::Bytes(p, p + sqlite3_column_bytes(st, 0))));
          }
        }
      });
  return out;
}

// The outer index is the column and the inner one the row.
std::vector<std::vector<db::Value>> Inspect::Columns(const std::string& table) const {
  std::vector<std::string> names;
  Db(path).Query("PRAGMA table_info(" + Quote(table) + ")",
                 [&](sqlite3_stmt* st) { names.push_back(Text(st, 1)); });
  std::vector<std::vector<db::Value>> out;
  for (const std::string& name : names) out.push_back(Column(table, name));
  return out;
}

}  // namespace qel::test

namespace qel::test {

std::int32_t ConvertOnce(db::Connection& conn, RecordingWindowSystem& window,
                         std::vector<std::string>& statuses) {
  qeldbNotesSupport service(window);
  // The callback refers to the caller's vector, which outlives the local service.
  service.OnStatus([&statuses](const std::string& s) { statuses.push_back(s); });
  return service.ConvertRecordsetToText(conn);
}

std::int32_t ConvertOnce(const std::string& connection_string, RecordingWindowSystem& window,
                         std::vector<std::string>& statuses) {
  db::Connection conn;
  conn.Open(connection_string);
  return ConvertOnce(conn, window, statuses);
}

// The caller keeps its own pointer to shared, so it can set the refusal and read the recorded
// statements while the connection is in use.
std::unique_ptr<db::Connection> OpenRefusing(const std::string& path,
                                             std::shared_ptr<RefusingConnection::Shared> shared) {
  auto inner = db::OpenProvider(db::ConnectionString::Parse(SqliteConnectionString(path)));
  return std::make_unique<db::Connection>(
      std::make_unique<RefusingConnection>(std::move(inner), std::move(shared)));
}

}  // namespace qel::test
