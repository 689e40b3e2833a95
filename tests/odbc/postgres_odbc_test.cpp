// The ODBC provider over a real client-server connection: unixODBC, the
// psqlODBC driver ("PostgreSQL Unicode", Debian odbc-postgresql) and a
// PostgreSQL server that the tests start for themselves (postgres_server.h).
// The server speaks no T-SQL, so a whole conversion runs up to the first
// statement it refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>

#include "db/adodb.h"
#include "demo_db.h"
#include "odbc_test_support.h"
#include "postgres_server.h"
#include "support/test_support.h"

namespace qel::db {
namespace {

using test::PostgresServer;

// Writes bytes as a quoted bytea literal in hex form: {3, 10} becomes '\x030a'. The buffer holds
// two digits and the terminating zero.
std::string Hex(const Bytes& bytes) {
  std::string out = "'\\x";
  char buf[3];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out + "'";
}

// Writes text as an SQL string literal, doubling single quotes so that they do not end it: it's
// becomes 'it''s'.
std::string Literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back(c);
  }
  return out + "'";
}

// One server serves the whole suite, since starting it for each test would be slow, while SetUp
// gives each test an empty public schema. The server and its start error are static because
// GoogleTest makes a new fixture object for each test; window_ and statuses_ are plain members and
// so start fresh.
class PostgresOdbc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves server_ null without an error text; SetUp asks for the reason again and skips the
    // test.
    if (!PostgresServer::Unavailable().empty()) return;
    try {
      server_ = new PostgresServer();
    } catch (const std::exception& e) {
      // The reason is kept for SetUp, which fails each test with it.
      start_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    const std::string why = PostgresServer::Unavailable();
    // This comes before the check of server_, which is also null when PostgreSQL is unavailable;
    // the other way round, a skip would turn into a failure.
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(server_, nullptr) << "the PostgreSQL server did not start: " << start_error_;
    // Dropping the schema removes the earlier test's tables and also its ntext domain, which
    // decides how far a conversion gets.
    Psql("DROP SCHEMA public CASCADE; CREATE SCHEMA public;");
  }

  static std::string Psql(const std::string& sql) { return server_->Psql(sql); }
  static std::string ConnectionString() { return server_->ConnectionString(); }
  static std::string Tables() {
    return Psql("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1;");
  }

  // A notes table in the form the conversion starts from, with `notes`.
  static void CreateNotes(const std::vector<demo::Note>& notes, const std::string& body_type) {
    std::string sql =
        "CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp FLOAT(53), NoteText " + body_type +
        ");\n";
    // The ids and the time stamp are dereferenced unchecked, so each note must have them; only the
    // body may be missing, and it is then stored as NULL.
    for (const demo::Note& n : notes) {
      sql += "INSERT INTO notes VALUES (" + std::to_string(*n.note_id) + ", " +
             std::to_string(*n.class_id) + ", " + std::to_string(*n.time_stamp) + ", " +
             (n.body ? Hex(*n.body) : std::string("NULL")) + ");\n";
    }
    Psql(sql);
  }

  // Runs one conversion against the test server. The message boxes and status lines it produces
  // are read back from window_ and statuses_.
  std::int32_t Convert() { return test::ConvertOnce(ConnectionString(), window_, statuses_); }

  static PostgresServer* server_;
  static std::string start_error_;
  test::RecordingWindowSystem window_;
  std::vector<std::string> statuses_;
};

PostgresServer* PostgresOdbc::server_ = nullptr;
std::string PostgresOdbc::start_error_;

TEST_F(PostgresOdbc, ReadsLongValuesInPiecesOfTheAskedLength) {
  std::string sql =
      "CREATE TABLE notes(NoteID INT, NoteText BYTEA, ClassID INT, Time_stamp FLOAT8, Memo "
      "TEXT);\n";
  const std::vector<test::LongValueRow>& rows = test::LongValueRows();
  // Rows go in by index because ExpectLongValuesInPieces opens the table by name, without a sort
  // order, and expects them in the order of LongValueRows. The time stamp is the index with ".5"
  // put after it, so row 0 holds 0.5.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    sql += "INSERT INTO notes VALUES (" + std::to_string(i + 1) + ", " +
           (rows[i].body_size ? Hex(test::Pattern(*rows[i].body_size)) : std::string("NULL")) +
           ", " + std::to_string(10 + i) + ", " + std::to_string(i) + ".5, " +
           Literal(rows[i].memo) + ");\n";
  }
  Psql(sql);
  Connection conn;
  conn.Open(ConnectionString());
  test::ExpectLongValuesInPieces(conn);
}

TEST_F(PostgresOdbc, GivesFieldTypesFromTheDriversDescription) {
  // The domain comes first because column h uses it. PostgreSQL folds unquoted names to lower
  // case, so NTEXT finds ntext, and the column is expected to report the same type as plain TEXT
  // in g.
  Psql(
      "CREATE DOMAIN ntext AS TEXT;"
      "CREATE TABLE t(a INT, b SMALLINT, c BIGINT, d FLOAT(53), e REAL, f BYTEA, g TEXT, "
      "h NTEXT, i VARCHAR(50), j CHAR(3), k TIMESTAMP, l NUMERIC(10,2));");
  Connection conn;
  conn.Open(ConnectionString());
  Recordset rs;
  // The table has no rows, so the types must come from the description of the columns and not from
  // data.
  rs.Open("t", conn, adOpenDynamic, adLockReadOnly);
  const std::pair<const char*, int> expected[] = {
      {"a", adInteger},  {"b", adSmallInt},      {"c", adBigInt},       {"d", adDouble},
      {"e", adSingle},   {"f", adLongVarBinary}, {"g", adLongVarWChar}, {"h", adLongVarWChar},
      {"i", adVarWChar}, {"j", adWChar},         {"k", adDBTimeStamp},  {"l", adNumeric},
  };
  for (const auto& [column, type] : expected) EXPECT_EQ(rs.Fields(column).Type(), type) << column;
}

TEST_F(PostgresOdbc, StreamsTextAppendedInPiecesAsWideCharacters) {
  Psql("CREATE TABLE t(NoteID INT, Body TEXT, Extra INT);");
  {
    // The inner block closes the connection before the table is read back through Psql.
    Connection conn;
    conn.Open(ConnectionString());
    test::AppendWideTextRows(conn);
  }
  std::string expected;
  const std::vector<test::WideTextRow>& rows = test::WideTextRows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) expected += '\n';
    // An empty text and a NULL both print as nothing, so the IS NULL column tells them apart: row
    // 2 reads "2|f||7" and row 3 reads "3|t||7".
    expected += std::to_string(i) + "|" +
                (rows[i].stored.IsNull() ? "t|" : "f|" + rows[i].stored.AsText()) + "|7";
  }
  EXPECT_EQ(Psql("SELECT NoteID, Body IS NULL, Body, Extra FROM t ORDER BY NoteID;"), expected);
}

TEST_F(PostgresOdbc, CancelsARowBegunAndNotStored) {
  Psql("CREATE TABLE t(NoteID INT NOT NULL, Body TEXT);");
  Connection conn;
  conn.Open(ConnectionString());
  // 20000 characters make 40000 bytes, so Cut gives four pieces of 8192 and one of 7232, enough
  // for the row to be well under way when it is dropped.
  const Bytes body = demo::Utf16Le(std::string(20000, 'x'));
  const std::function<void(Recordset&)> ends[] = {
      [](Recordset& rs) { rs.Close(); }, [](Recordset&) {},  // released without a Close
  };
  for (const auto& end : ends) {
    // Held by pointer so that the recordset can be destroyed before the count is taken, while the
    // connection stays open.
    auto rs = std::make_unique<Recordset>();
    rs->Open("t", conn, adOpenDynamic, adLockOptimistic);
    rs->AddNew();
    rs->Fields("NoteID").SetValue(Value::Integer(1));
    // With every plain value set, the first piece starts sending the row.
    for (const Value& piece : test::Cut(body, 8192)) rs->Fields("Body").AppendChunk(piece);
    end(*rs);
    rs.reset();
    // Neither ending may leave a row behind, not even one with part of its body.
    EXPECT_EQ(Psql("SELECT count(*) FROM t;"), "0");
  }
  // The connection goes on as before.
  Recordset rs;
  // Uses the same connection after two abandoned rows, so a statement left half sent on it would
  // show up here.
  rs.Open("t", conn, adOpenDynamic, adLockOptimistic);
  rs.AddNew();
  rs.Fields("NoteID").SetValue(Value::Integer(2));
  for (const Value& piece : test::Cut(body, 8192)) rs.Fields("Body").AppendChunk(piece);
  rs.Update();
  rs.Close();
  EXPECT_EQ(Psql("SELECT NoteID, length(Body) FROM t;"), "2|20000");
}

TEST_F(PostgresOdbc, GivesUpARowWhoseValueComesAfterItsLongValueWasSent) {
  Psql("CREATE TABLE t(NoteID INT, Body TEXT);");
  Connection conn;
  conn.Open(ConnectionString());
  Recordset rs;
  rs.Open("t", conn, adOpenDynamic, adLockOptimistic);
  rs.AddNew();
  // NoteID not set yet: the body is held, up to a bound, then sent anyway.
  const Bytes body = demo::Utf16Le(std::string(1 << 20, 'x'));
  // The body is 2 MiB, or 256 pieces. It has to exceed what the provider is willing to hold,
  // otherwise the late NoteID would still be accepted.
  for (const Value& piece : test::Cut(body, 8192)) rs.Fields("Body").AppendChunk(piece);
  try {
    // The row can no longer take a value once its sending has begun, so the setter itself must
    // throw, without waiting for Update.
    rs.Fields("NoteID").SetValue(Value::Integer(1));
    ADD_FAILURE() << "taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), errc::kNotSupported);
    // The column appears as "noteid" because PostgreSQL stored the unquoted name in lower case.
    EXPECT_EQ(e.Description(),
              "The value of \"noteid\" came after the row had begun to be sent with its long "
              "value, so the row was given up. Set the other values of a row before appending "
              "its long values.");
  }
  rs.Update();  // nothing left to store
  // The same recordset must be able to start a new row after giving one up. The final query
  // expects this row alone.
  rs.AddNew();
  rs.Fields("NoteID").SetValue(Value::Integer(2));
  rs.Fields("Body").AppendChunk(Value::Text("kept"));
  rs.Update();
  rs.Close();
  EXPECT_EQ(Psql("SELECT NoteID, Body FROM t;"), "2|kept");
}

TEST_F(PostgresOdbc, LeavesColumnsThatTheServerFillsToTheServer) {
  // Both kinds need id left out of the INSERT altogether: an explicit NULL breaks the primary key
  // of the first, and GENERATED ALWAYS refuses a supplied value.
  for (const char* id : {"SERIAL PRIMARY KEY", "INT GENERATED ALWAYS AS IDENTITY"}) {
    SCOPED_TRACE(id);
    // SetUp runs once for the whole test, so the second pass has to drop the first pass's table
    // itself. The new table also starts its numbering at 1 again.
    Psql(std::string("DROP TABLE IF EXISTS t; CREATE TABLE t(id ") + id + ", v TEXT);");
    Connection conn;
    conn.Open(ConnectionString());
    Recordset rs;
    rs.Open("t", conn, adOpenDynamic, adLockOptimistic);
    for (const char* v : {"first", "second"}) {
      rs.AddNew();
      rs.Fields("v").SetValue(Value::Text(v));
      rs.Update();
    }
    rs.Close();
    EXPECT_EQ(Psql("SELECT id, v FROM t ORDER BY id;"), "1|first\n2|second");
  }
}

TEST_F(PostgresOdbc, ReportsTheDriversWordsWithTheDriversName) {
  // Port 1 in the server's own socket directory is meant to lead to no listener, so that the
  // driver itself reports the failed connection.
  const Error open =
      test::OpenError("Driver={PostgreSQL Unicode};Servername=" + server_->socket_dir() +
                      ";Port=1;Database=postgres;UID=postgres;PWD=hunter2pass");
  // A match of rfind at position 0 means that the text starts with the driver's name. The whole
  // text is printed on failure, since the rest of it is not fixed here.
  EXPECT_EQ(open.Description().rfind("[PostgreSQL Unicode]", 0), 0u) << open.Description();
  // The password from the connection string must not turn up in the error text.
  EXPECT_EQ(open.Description().find("hunter2pass"), std::string::npos) << open.Description();

  Connection conn;
  conn.Open(ConnectionString());
  try {
    conn.Execute("SELECT * FROM nosuch");
    ADD_FAILURE() << "ran";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), 1);
    EXPECT_EQ(e.Description(),
              "[PostgreSQL Unicode]ERROR: relation \"nosuch\" does not exist;\n"
              "Error while executing the query");
  }
}

TEST_F(PostgresOdbc, ConversionCopiesEveryRowAndStopsWhereTheRenameIsRefused) {
  // With a type of that name the server takes the CREATE TABLE as it is.
  Psql("CREATE DOMAIN ntext AS TEXT;");
  // With 260 notes the count passes 250 once, which gives exactly one progress line, and ten more
  // notes follow it.
  const std::vector<demo::Note> notes = demo::DemoNotes(260);
  CreateNotes(notes, "BYTEA");

  // The copy itself succeeds; the result is -1 because PostgreSQL does not know sp_rename, the
  // T-SQL procedure used for the rename.
  EXPECT_EQ(Convert(), -1);
  EXPECT_EQ(window_.boxes, (std::vector<std::pair<std::string, int>>{
                               {"Rename Current To Old Failed: [PostgreSQL Unicode]ERROR: syntax "
                                "error at or near \"sp_rename\";\nError while executing the query",
                                kMsgBoxExclamation}}));
  EXPECT_EQ(statuses_, (std::vector<std::string>{"Starting Conversion", "Processed 250 notes...",
                                                 "Completed Conversion (-1)"}));

  // Both tables remain: the filled copy, and the original under its old name.
  EXPECT_EQ(Tables(), "new_notes\nnotes");
  std::string expected;
  for (const demo::Note& n : notes) {
    if (!expected.empty()) expected += '\n';
    // The old bodies are UTF-16LE bytes and the new ones are text, so the expected value is
    // decoded first. A NULL body must stay NULL and gives "t|" with nothing after it.
    expected += std::to_string(*n.note_id) + "|" +
                (n.body ? "f|" + test::DecodeUtf16Le(*n.body) : std::string("t|"));
  }
  EXPECT_EQ(Psql("SELECT NoteID, NoteText IS NULL, NoteText FROM new_notes ORDER BY NoteID;"),
            expected);
  // The server compares the ids and time stamps itself, so no rounding in printed numbers can
  // interfere. A count of 260 means that each note found its match.
  EXPECT_EQ(Psql("SELECT count(*) FROM new_notes n JOIN notes o USING (NoteID) "
                 "WHERE n.ClassID = o.ClassID AND n.Time_stamp = o.Time_stamp;"),
            "260");
  // The original column must still be bytea, which shows that the failed rename left the source
  // table's type as it was.
  EXPECT_EQ(Psql("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                 "WHERE attrelid = 'notes'::regclass AND attname = 'notetext';"),
            "bytea");
}

TEST_F(PostgresOdbc, ConversionStopsWhereTheNewTableIsRefused) {
  // No ntext domain is created here, so the server refuses the CREATE TABLE for the new table
  // before a note is copied.
  CreateNotes(demo::DemoNotes(3), "BYTEA");

  EXPECT_EQ(Convert(), -1);
  EXPECT_EQ(window_.boxes, (std::vector<std::pair<std::string, int>>{
                               {"Create Table Failed: [PostgreSQL Unicode]ERROR: type \"ntext\" "
                                "does not exist;\nError while executing the query",
                                kMsgBoxExclamation}}));
  EXPECT_EQ(statuses_, std::vector<std::string>{"Starting Conversion"});
  // Only the original table is left, as the refused statement created nothing.
  EXPECT_EQ(Tables(), "notes");
}

TEST_F(PostgresOdbc, ConversionLeavesWideTextAlone) {
  Psql(
      "CREATE DOMAIN ntext AS TEXT;"
      "CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp FLOAT(53), NoteText NTEXT);"
      "INSERT INTO notes VALUES (1, 1, 1.5, 'done');");

  // NoteText is already wide text, so there is nothing to convert: the result is 1 and not -1, no
  // box is shown, and the status stops after its first line.
  EXPECT_EQ(Convert(), 1);
  EXPECT_TRUE(window_.boxes.empty());
  EXPECT_EQ(statuses_, std::vector<std::string>{"Starting Conversion"});
  // No new_notes table may appear when the conversion has nothing to do.
  EXPECT_EQ(Tables(), "notes");
}

}  // namespace
}  // namespace qel::db
