// The ODBC provider on its own through FreeTDS: text appended in pieces of
// any size, as other callers than the conversion append it.
#include <gtest/gtest.h>

#include "db/adodb.h"
#include "odbc_test_support.h"
#include "support/tds_server.h"
#include "tds_sql.h"

namespace qel {
namespace {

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
    db::Connection conn;
    conn.Open(server.AdoConnectionString());
    test::AppendWideTextRows(conn);
    db::Recordset rs;
    rs.Open("t", conn, db::adOpenDynamic, db::adLockOptimistic);
    rs.AddNew();
    rs.Fields("NoteID").SetValue(db::Value::Integer(static_cast<std::int64_t>(rows.size())));
    rs.Fields("Extra").SetValue(db::Value::Integer(7));
    for (const db::Value& piece : odd_then_even) rs.Fields("Body").AppendChunk(piece);
    rs.Update();
    rs.Close();
  }
  std::vector<std::vector<db::Value>> expected;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    expected.push_back({db::Value::Text(std::to_string(i)), rows[i].stored, db::Value::Text("7")});
  }
  expected.push_back({db::Value::Text(std::to_string(rows.size())), db::Value::Text("ABCDEF"),
                      db::Value::Text("7")});
  EXPECT_EQ(sql.Query("SELECT NoteID, Body, Extra FROM t ORDER BY NoteID"), expected);
  sql.Exec("DROP TABLE t");
}

}  // namespace
}  // namespace qel
