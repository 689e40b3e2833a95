// The ODBC provider on its own through FreeTDS: text appended in pieces of
// any size, as other callers than the conversion append it; Cancel from
// another thread on a statement waiting on a lock; the server's lock of one
// run at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/adodb.h"
#include "db/provider.h"
#include "odbc_test_support.h"
#include "support/tds_server.h"
#include "tds_sql.h"

namespace qel {
namespace {

// Builds a T-SQL binary literal with two hex digits a byte, so the bytes 41 and 00 give 0x4100. No
// bytes give a bare 0x, which T-SQL takes as an empty value and not as NULL.
std::string Hex(const db::Bytes& bytes) {
  std::string out = "0x";
  // Two digits and the NUL that snprintf adds.
  char buf[3];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Doubles each quote so that the text cannot end the literal early: it's becomes N'it''s'. The N
// prefix makes the literal Unicode, so characters outside the server's code page survive.
std::string NLiteral(const std::string& text) {
  std::string out = "N'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back(c);
  }
  return out + "'";
}

// Read in blocks, and alone where a body does not fit its place in a block.
TEST(TdsProvider, ReadsLongValuesInPiecesOfTheAskedLength) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  sql.DropConversionTables();
  sql.Exec(
      "CREATE TABLE notes(NoteID INT, NoteText IMAGE, ClassID INT, Time_stamp FLOAT(53), Memo "
      "NTEXT)");
  const std::vector<test::LongValueRow>& rows = test::LongValueRows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The values follow the column order of the CREATE TABLE. Row i = 2 gets NoteID 3, ClassID 12
    // and Time_stamp 2.5.
    sql.Exec("INSERT INTO notes VALUES (" + std::to_string(i + 1) + ", " +
             (rows[i].body_size ? Hex(test::Pattern(*rows[i].body_size)) : std::string("NULL")) +
             ", " + std::to_string(10 + i) + ", " + std::to_string(i) + ".5, " +
             NLiteral(rows[i].memo) + ")");
  }
  db::Connection conn;
  conn.Open(server.AdoConnectionString());
  test::ExpectLongValuesInPieces(conn);
  sql.DropConversionTables();
}

// The catalog read twice without a statement between gives the same rows
// (each query is sent once); a statement of the connection's own, or a
// recordset it opens, makes the next reading ask the server again.
TEST(TdsProvider, ReadsTheCatalogAnewAfterItsOwnStatements) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  sql.DropConversionTables();
  sql.Exec("CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp FLOAT(53), NoteText IMAGE)");
  db::Connection conn;
  conn.Open(server.AdoConnectionString());
  const auto index_names = [&] {
    std::vector<std::string> names;
    auto rs = conn.OpenSchema(db::adSchemaIndexes, {db::Value::Text("notes")});
    for (; !rs->Eof(); rs->MoveNext())
      names.push_back(rs->Fields("INDEX_NAME").GetValue().AsText());
    return names;
  };
  EXPECT_TRUE(index_names().empty());
  EXPECT_TRUE(index_names().empty());
  conn.Execute("CREATE INDEX one ON notes(NoteID)", db::adExecuteNoRecords);
  EXPECT_EQ(index_names(), std::vector<std::string>{"one"});
  sql.Exec("CREATE INDEX two ON notes(ClassID)");  // another session
  {
    db::Recordset rs;
    rs.Open("notes", conn, db::adOpenDynamic, db::adLockReadOnly);
  }
  EXPECT_EQ(index_names(), (std::vector<std::string>{"one", "two"}));
  sql.DropConversionTables();
}

TEST(TdsProvider, StoresTextAppendedInPiecesOfAnySizeAsWideCharacters) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  sql.Exec("IF OBJECT_ID('t') IS NOT NULL DROP TABLE t");
  sql.Exec("CREATE TABLE t(NoteID INT, Body NTEXT, Extra INT)");
  const std::vector<test::WideTextRow>& rows = test::WideTextRows();
  // An odd piece, then even ones: the pending byte goes first.
  const std::vector<db::Value> odd_then_even = {db::Value::Binary({'A', 0, 'B'}),
                                                db::Value::Binary({0, 'C', 0, 'D'}),
                                                db::Value::Binary({0, 'E', 0, 'F'})};
  {
    // The connection and the recordset end with this block, before the other connection reads the
    // table back.
    db::Connection conn;
    conn.Open(server.AdoConnectionString());
    test::AppendWideTextRows(conn);
    db::Recordset rs;
    rs.Open("t", conn, db::adOpenDynamic, db::adLockOptimistic);
    rs.AddNew();
    // One past the ids the check expects of the appended rows, so this row sorts last.
    rs.Fields("NoteID").SetValue(db::Value::Integer(static_cast<std::int64_t>(rows.size())));
    rs.Fields("Extra").SetValue(db::Value::Integer(7));
    // The 11 bytes pair up across the piece ends into A to E and leave a lone F byte at Update.
    // The expected ABCDEF holds that last character too.
    for (const db::Value& piece : odd_then_even) rs.Fields("Body").AppendChunk(piece);
    rs.Update();
    rs.Close();
  }
  std::vector<std::vector<db::Value>> expected;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Query returns numbers as text, hence the decimal strings.
    expected.push_back({db::Value::Text(std::to_string(i)), rows[i].stored, db::Value::Text("7")});
  }
  expected.push_back({db::Value::Text(std::to_string(rows.size())), db::Value::Text("ABCDEF"),
                      db::Value::Text("7")});
  EXPECT_EQ(sql.Query("SELECT NoteID, Body, Extra FROM t ORDER BY NoteID"), expected);
  sql.Exec("DROP TABLE t");
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// Text that fits its place in a block, read from there in pieces.
TEST(TdsProvider, ReadsTextFromABlockInPiecesWithoutPartingAPair) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  // A failed ASSERT leaves the test before the DROP at its end, so a table left by an earlier run
  // has to go first.
  sql.Exec("IF OBJECT_ID('t') IS NOT NULL DROP TABLE t");
  sql.Exec("CREATE TABLE t(NoteID INT, Memo NTEXT)");
  const std::vector<test::LongValueRow>& rows = test::LongValueRows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    sql.Exec("INSERT INTO t VALUES (" + std::to_string(i + 1) + ", " + NLiteral(rows[i].memo) +
             ")");
  }
  db::Connection conn;
  conn.Open(server.AdoConnectionString());
  db::Recordset rs;
  rs.Open("t", conn, db::adOpenDynamic, db::adLockReadOnly);
  // Rows are matched by position, so they must come back in the order they were inserted.
  for (const test::LongValueRow& row : rows) {
    SCOPED_TRACE(row.memo);
    ASSERT_FALSE(rs.Eof());
    const test::Pieces memo = test::ReadPieces(rs, "Memo", row.memo_chunk);
    // The sizes are compared apart from the joined text, because pieces cut in the wrong places
    // would still join to the right whole.
    EXPECT_EQ(memo.sizes, row.memo_pieces);
    EXPECT_EQ(memo.whole, db::Value::Text(row.memo));
    rs.MoveNext();
  }
  EXPECT_TRUE(rs.Eof());
  rs.Close();
  sql.Exec("DROP TABLE t");
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// Cancel (SQLCancel) from another thread, every 20 ms, on a statement that
// waits on another session's lock: it ends with the driver's "Operation was
// cancelled", at the latest when the lock is let go (here after three
// seconds of cancels: time enough for the statement to be waiting even on a
// busy machine), and the connection goes on. SQL Server ends the statement at the
// cancel, undone; the test server acts on it only once the statement has run
// (the update is then made): the row may hold either value, and a caller
// that cannot wait for the lock must end the run itself (interrupt.cpp).
// A session refused the lock again and again is told so each time, with
// the holder where it can be named, and the server goes on serving every
// session, the holder's among them. A holder of the lock alone, without the
// name beside it, stands for one that is taking or letting go of the lock.
TEST(TdsRunLock, ARefusalAskedAgainAndAgainIsToldEachTimeAndEndsNoSession) {
  QEL_REQUIRE_TDS_SERVER(server);
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "a named holder" : "a holder without its name");
    auto holder = std::make_unique<db::Connection>();
    holder->Open(server.AdoConnectionString());
    db::Connection other;
    other.Open(server.AdoConnectionString());
    if (named) {
      ASSERT_EQ(holder->LockRun(2).state, db::RunLock::State::kTaken);
    } else {
      holder->Execute(
          "DECLARE @run nvarchar(255) = N'qel-convert-notes ' + DB_NAME(); EXEC sp_getapplock "
          "@Resource = @run, @LockMode = 'Exclusive', @LockOwner = 'Session', @LockTimeout = 0");
    }
    for (int i = 0; i < 12; ++i) {
      const db::RunLock refused = i % 3 == 2 ? other.RunInProgress() : other.LockRun(0);
      ASSERT_EQ(refused.state, db::RunLock::State::kHeld) << "ask " << i;
      EXPECT_EQ(refused.holder.kind, named ? 2 : -1) << "ask " << i;
    }
    holder->Execute("SELECT 1");  // its session still lives
    holder.reset();               // and the lock goes with it
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    db::RunLock lock = other.LockRun(1);
    while (lock.state != db::RunLock::State::kTaken &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      lock = other.LockRun(1);
    }
    EXPECT_EQ(lock.state, db::RunLock::State::kTaken);
  }
}

TEST(TdsCancel, EndsAStatementWaitingOnALockWithTheDriversError) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  sql.Exec("IF OBJECT_ID('cancel_t') IS NOT NULL DROP TABLE cancel_t");
  sql.Exec("CREATE TABLE cancel_t(x INT)");
  sql.Exec("INSERT INTO cancel_t VALUES (1)");
  db::Connection conn;
  conn.Open(server.AdoConnectionString());
  sql.Exec("BEGIN TRANSACTION; UPDATE cancel_t SET x = 5");  // the lock, held

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::atomic<bool> done{false};
  std::atomic<bool> released{false};
  std::thread canceller([&] {
    while (!done) {
      conn.impl().Cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!released && Clock::now() - start > std::chrono::seconds(3)) {
        sql.Exec("ROLLBACK");
        released = true;
      }
    }
  });
  std::optional<db::Error> error;
  try {
    conn.Execute("UPDATE cancel_t SET x = 2");
  } catch (const db::Error& e) {
    error = e;
  }
  const Clock::duration took = Clock::now() - start;
  done = true;
  canceller.join();
  if (!released) sql.Exec("ROLLBACK");

  ASSERT_TRUE(error.has_value()) << "the statement was not cancelled";
  // The driver's words; a cancel that lands as the statement's answer comes
  // in leaves the driver no diagnostic record, which the provider says so.
  EXPECT_THAT(error->Description(),
              ::testing::AnyOf(::testing::HasSubstr("Operation was cancelled"),
                               ::testing::HasSubstr("SQLExecDirect failed without saying why")))
      << error->Number() << " " << error->Description();
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_THAT(sql.Column("SELECT x FROM cancel_t"),
              ::testing::AnyOf(std::vector<db::Value>{db::Value::Text("1")},
                               std::vector<db::Value>{db::Value::Text("2")}));
  conn.Execute("UPDATE cancel_t SET x = 3");
  EXPECT_EQ(sql.Column("SELECT x FROM cancel_t"), std::vector<db::Value>{db::Value::Text("3")});
  sql.Exec("DROP TABLE cancel_t");
}

}  // namespace
}  // namespace qel
