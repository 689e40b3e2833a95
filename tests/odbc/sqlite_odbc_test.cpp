// The ODBC provider over a real ODBC stack: unixODBC and the SQLite3 ODBC
// driver (Debian libsqliteodbc) on temporary database files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "db/adodb.h"
#include "db/odbc/odbc_connection_text.h"
#include "db/odbc/odbc_provider.h"
#include "demo_db.h"
#include "odbc_test_support.h"
#include "support/test_support.h"

namespace qel::db {
namespace {

using test::DecodeUtf16Le;
using test::Inspect;
using test::RunSql;
using test::TempDir;

constexpr char kDriver[] = "SQLite3";

// Runs `sql` with ?1 bound to `blob`.
void InsertBlob(const std::string& path, const std::string& sql, const Bytes& blob) {
  sqlite3* db = nullptr;
  // ASSERT_EQ returns from this helper only, so the calling test goes on after a failure here.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  if (blob.empty()) {
    sqlite3_bind_zeroblob(st, 1, 0);  // a null data pointer would bind NULL
  } else {
    sqlite3_bind_blob64(st, 1, blob.data(), blob.size(), SQLITE_TRANSIENT);
  }
  // EXPECT rather than ASSERT, so that a failed step still reaches finalize and close.
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Runs `sql` with ?1 left NULL.
void InsertNull(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Gives each test a path in its own temporary directory and skips the test when the driver is not
// registered. The file itself is not created here: a test has to make it, with RunSql for example,
// before it opens ConnectionString(), whose NoCreat=1 keeps the driver from creating it.
class SqliteOdbc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::DriverRegistered(kDriver)) {
      GTEST_SKIP() << "the ODBC driver \"SQLite3\" is not registered (Debian package "
                      "libsqliteodbc)";
    }
  }
  std::string ConnectionString() const {
    return "Driver={SQLite3};Database=" + path_ + ";NoCreat=1";
  }

  TempDir dir_;
  std::string path_ = dir_.File("notes.db");
};

TEST_F(SqliteOdbc, OpensOdbcStringsAndReportsTheDriversRefusal) {
  RunSql(path_, "CREATE TABLE notes(NoteID INT)");
  struct Case {
    std::string connection_string;
    std::string expected;  // "" when it opens
  };
  // The strings that open give the driver directly, through MSDASQL, or inside Extended
  // Properties. The others are refused by the driver, by the driver manager, or for naming no
  // target at all. In {hunter2;x} the semicolon stands inside braces, so it belongs to the
  // password and does not end it.
  const Case cases[] = {
      {ConnectionString(), ""},
      {"Provider=MSDASQL;Driver={SQLite3};Database=" + path_ + ";Password=hunter2", ""},
      {"Provider=MSDASQL.1;Extended Properties=\"DRIVER={SQLite3};Database=" + path_ + "\"", ""},
      {"Driver={SQLite3};Database=" + dir_.File("missing.db") + ";NoCreat=1;PWD={hunter2;x}",
       "[SQLite]connect failed"},
      {"Driver={No Such Driver};Database=x;PWD={hunter2;x}",
       "[unixODBC][Driver Manager]Can't open lib 'No Such Driver' : file not found"},
      {"DSN=no such data source;PWD=hunter2",
       "[unixODBC][Driver Manager]Data source name not found"},
      {"Provider=MSDASQL;User ID=sa;Password=hunter2", "needs DSN=, Driver= or FileDSN="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection_string);
    if (c.expected.empty()) {
      Connection conn;
      EXPECT_NO_THROW(conn.Open(c.connection_string));
      EXPECT_TRUE(conn.IsOpen());
      continue;
    }
    const Error e = test::OpenError(c.connection_string);
    EXPECT_NE(e.Number(), 0);
    EXPECT_NE(e.Description().find(c.expected), std::string::npos) << e.Description();
    // Whichever layer refused, the password must not reach the message; looking for hunter2 alone
    // also catches the braced password cut at its semicolon.
    EXPECT_EQ(e.Description().find("hunter2"), std::string::npos) << e.Description();
  }
}

TEST_F(SqliteOdbc, ReadsLongValuesInPiecesOfTheAskedLengthWhereverTheColumnStands) {
  // The body stands before the plain columns, which the service reads first.
  RunSql(path_,
         "CREATE TABLE notes(NoteID INTEGER, NoteText LONGVARBINARY, ClassID INTEGER, "
         "Time_stamp FLOAT, Memo TEXT)");
  const std::vector<test::LongValueRow>& rows = test::LongValueRows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The plain values follow from the index: for i = 2 the row is 3, ?1, 12, 2.5 and the memo.
    // The memo is pasted in unescaped, so it must not contain a single quote.
    const std::string sql = "INSERT INTO notes VALUES (" + std::to_string(i + 1) + ", ?1, " +
                            std::to_string(10 + i) + ", " + std::to_string(i) + ".5, '" +
                            rows[i].memo + "')";
    // Asks whether a size is present, not whether it is above zero: size 0 would store an empty
    // blob, while no size stores NULL.
    if (rows[i].body_size) {
      InsertBlob(path_, sql, test::Pattern(*rows[i].body_size));
    } else {
      InsertNull(path_, sql);
    }
  }
  Connection conn;
  conn.Open(ConnectionString());
  test::ExpectLongValuesInPieces(conn);
}

TEST_F(SqliteOdbc, GivesFieldTypesFromTheDriversDescriptionWithoutARow) {
  RunSql(path_,
         "CREATE TABLE t(a INTEGER, b SMALLINT, c BIGINT, d FLOAT, e TEXT, f LONGVARBINARY, "
         "g VARCHAR(20), h BIT, i DATETIME, j NTEXT)");
  Connection conn;
  conn.Open(ConnectionString());
  Recordset rs;
  rs.Open("t", conn, adOpenDynamic, adLockReadOnly);
  EXPECT_TRUE(rs.Eof());
  const std::pair<const char*, int> expected[] = {
      {"a", adInteger},
      {"b", adSmallInt},
      {"c", adBigInt},
      {"d", adDouble},
      {"e", adLongVarChar},
      {"f", adLongVarBinary},
      {"g", adVarChar},
      {"h", adBoolean},
      {"i", adDBTimeStamp},
      // This driver knows no wide types: NTEXT is described as VARCHAR(255).
      {"j", adVarChar},
  };
  for (const auto& [column, type] : expected) EXPECT_EQ(rs.Fields(column).Type(), type) << column;
  try {
    rs.Fields("NoSuchColumn");
    ADD_FAILURE() << "found";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), errc::kItemNotFound);
  }
}

TEST_F(SqliteOdbc, StoresTextAppendedInPiecesAsWideCharacters) {
  RunSql(path_, "CREATE TABLE t(NoteID INTEGER, Body TEXT, Extra INTEGER)");
  {
    // The inner block ends the connection's lifetime before Inspect reads the file.
    Connection conn;
    conn.Open(ConnectionString());
    test::AppendWideTextRows(conn);
  }
  std::vector<Value> expected;
  for (const test::WideTextRow& row : test::WideTextRows()) expected.push_back(row.stored);
  EXPECT_EQ(Inspect(path_).Column("t", "Body"), expected);
  // Extra stands after the long text column; a 7 in every row shows that its value was stored
  // along with the appended text.
  EXPECT_EQ(Inspect(path_).Column("t", "Extra"),
            std::vector<Value>(expected.size(), Value::Integer(7)));
}

TEST_F(SqliteOdbc, ReportsStatementErrorsInTheDriversWords) {
  RunSql(path_, "CREATE TABLE strict(NoteID INTEGER NOT NULL, Body TEXT)");
  Connection conn;
  conn.Open(ConnectionString());
  struct Case {
    std::function<void()> action;
    std::int64_t number;
    std::string description;
  };
  // The first two messages come from the driver, marked by [SQLite], and the expected number 1 is
  // the one in parentheses at their end. The third is the recordset's own refusal, since it was
  // opened with adLockReadOnly.
  const Case cases[] = {
      {[&] { conn.Execute("sp_rename @objname='notes',@newname='old_notes'"); }, 1,
       "[SQLite]near \"sp_rename\": syntax error (1)"},
      {[&] {
         Recordset rs;
         rs.Open("nosuch", conn, adOpenDynamic, adLockReadOnly);
       },
       1, "[SQLite]no such table: nosuch (1)"},
      {[&] {
         Recordset rs;
         rs.Open("strict", conn, adOpenDynamic, adLockReadOnly);
         rs.AddNew();
       },
       errc::kNotSupported,
       "Current Recordset does not support updating. This may be a limitation of the provider, "
       "or of the selected locktype."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    try {
      c.action();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), c.number);
      EXPECT_EQ(e.Description(), c.description);
    }
  }

  // A refused row is not stored, and the next one is.
  Recordset rs;
  rs.Open("strict", conn, adOpenDynamic, adLockOptimistic);
  rs.AddNew();
  // NoteID is left unset, so the NOT NULL constraint turns the row down, and only when Update
  // sends it.
  rs.Fields("Body").AppendChunk(Value::Text("orphan"));
  try {
    rs.Update();
    ADD_FAILURE() << "stored";
  } catch (const Error& e) {
    EXPECT_NE(e.Description().find("[SQLite]NOT NULL constraint failed"), std::string::npos)
        << e.Description();
  }
  // Starts over on the same recordset: nothing of the refused row may carry over, or "orphan"
  // would turn up in the final check.
  rs.AddNew();
  rs.Fields("NoteID").SetValue(Value::Integer(1));
  rs.Fields("Body").AppendChunk(Value::Text("kept"));
  rs.Update();
  rs.Close();
  EXPECT_EQ(Inspect(path_).Column("strict", "Body"), std::vector<Value>{Value::Text("kept")});
}

// The service's statements on this engine: CREATE TABLE passes (the engine
// takes any type name), sp_rename is refused.
class SqliteOdbcConversion : public SqliteOdbc {
 protected:
  // Converts the database at path_ once; the tests then compare the recorded message boxes and
  // status texts whole. googletest builds a new fixture for each test, so both records start
  // empty.
  std::int32_t Run() { return test::ConvertOnce(ConnectionString(), window_, statuses_); }
  test::RecordingWindowSystem window_;
  std::vector<std::string> statuses_;
};

TEST_F(SqliteOdbcConversion, CopiesEveryRowAndStopsWhereTheRenameIsRefused) {
  // 260 rows pass the progress message at 250 once and leave 10 rows after it, so the checks below
  // also cover rows copied since the last message.
  const std::vector<demo::Note> notes = demo::DemoNotes(260);
  demo::CreateNotesDatabase(path_, notes, "LONGVARBINARY");

  // The copy is finished before the rename is tried, so -1 here goes with a full new_notes, while
  // notes keeps its name and contents.
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(window_.boxes,
            (std::vector<std::pair<std::string, int>>{
                {"Rename Current To Old Failed: [SQLite]near \"sp_rename\": syntax error (1)",
                 kMsgBoxExclamation}}));
  // A refused rename still ends with the completion message, carrying the -1; a failed table
  // creation, in the next test, ends without one.
  EXPECT_EQ(statuses_, (std::vector<std::string>{"Starting Conversion", "Processed 250 notes...",
                                                 "Completed Conversion (-1)"}));

  const Inspect db(path_);
  EXPECT_EQ(db.Tables(), (std::vector<std::string>{"new_notes", "notes"}));
  EXPECT_EQ(db.DeclaredType("new_notes", "NoteText"), "NTEXT");
  std::vector<Value> bodies, ids, old_bodies;
  for (const demo::Note& n : notes) {
    // The old column holds UTF-16LE bytes and the new one the decoded text. A note without a body
    // must stay without one rather than become empty text.
    bodies.push_back(n.body ? Value::Text(DecodeUtf16Le(*n.body)) : Value());
    old_bodies.push_back(n.body ? Value::Binary(*n.body) : Value());
    // note_id is dereferenced unchecked, so every demo note used here needs an id.
    ids.push_back(Value::Integer(*n.note_id));
  }
  EXPECT_EQ(db.Column("new_notes", "NoteText"), bodies);
  EXPECT_EQ(db.Column("new_notes", "NoteID"), ids);
  EXPECT_EQ(db.Column("new_notes", "Time_stamp"), db.Column("notes", "Time_stamp"));
  EXPECT_EQ(db.Column("notes", "NoteText"), old_bodies);
}

TEST_F(SqliteOdbcConversion, StopsAtTheTableCreationWhenTheNewTableExists) {
  demo::CreateNotesDatabase(path_, demo::DemoNotes(3), "LONGVARBINARY");
  // One column is enough, because the clash is over the table's name. The conversion fails before
  // any row is copied, which the count of 0 confirms.
  RunSql(path_, "CREATE TABLE new_notes(x)");

  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(window_.boxes, (std::vector<std::pair<std::string, int>>{
                               {"Create Table Failed: [SQLite]table new_notes already exists (1)",
                                kMsgBoxExclamation}}));
  EXPECT_EQ(statuses_, std::vector<std::string>{"Starting Conversion"});
  EXPECT_EQ(Inspect(path_).Count("new_notes"), 0);
}

// Provider=SQLOLEDB reaches the SQL Server driver chosen from those
// registered; with no server to answer, the driver says so and is named.
TEST(OdbcSqlServerProvider, ReachesTheChosenDriverWhichNamesItselfInTheError) {
  // The registered drivers differ between machines, so the choice is computed here too and decides
  // which message is expected below.
  const std::optional<odbc::SqlServerDriver> driver =
      odbc::ChooseSqlServerDriver(odbc::InstalledDrivers());
  const Error e = test::OpenError(
      "Provider=SQLOLEDB;Data Source=127.0.0.1,1;Initial Catalog=Notes;User ID=sa;"
      "Password=hunter2pass;Connect Timeout=5");
  EXPECT_NE(e.Number(), 0);
  EXPECT_EQ(e.Description().find("hunter2pass"), std::string::npos) << e.Description();
  if (!driver) {
    EXPECT_NE(e.Description().find("No ODBC driver for SQL Server"), std::string::npos);
  } else {
    // The name is looked for in brackets, as ODBC messages mark their source: a driver registered
    // as X must give [X].
    EXPECT_NE(e.Description().find("[" + driver->name + "]"), std::string::npos) << e.Description();
  }
}

}  // namespace
}  // namespace qel::db
