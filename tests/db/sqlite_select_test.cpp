// A SELECT as a recordset's source on the embedded provider: named columns
// of a NoteID range in the table's order, bodies in pieces, rows stored
// meanwhile committed at once; named columns in an order of their own; and
// anything else refused as no table of that name.
#include <gtest/gtest.h>

#include "db/adodb.h"
#include "demo_db.h"
#include "support/test_support.h"

namespace qel::db {
namespace {

using test::Inspect;
using test::RunSql;
using test::SqliteConnectionString;
using test::TempDir;

// Rows in rowid order whose NoteIDs are not: 30, 10, 20, 50, 40.
std::string MakeNotes(const TempDir& dir) {
  const std::string path = dir.File("notes.db");
  std::vector<demo::Note> notes;
  for (std::int64_t id : {30, 10, 20, 50, 40}) {
    notes.push_back({id, id % 3, static_cast<double>(id),
                     demo::Utf16Le(std::string(9000, static_cast<char>('a' + id / 10)))});
  }
  demo::CreateNotesDatabase(path, notes);
  RunSql(path, "CREATE TABLE t(NoteID INT NOT NULL, NoteText NTEXT)");
  return path;
}

std::vector<std::int64_t> Ids(Recordset& rs) {
  std::vector<std::int64_t> ids;
  for (; !rs.Eof(); rs.MoveNext()) ids.push_back(rs.Fields("NoteID").GetValue().AsInteger());
  return ids;
}

TEST(SqliteSelect, ARangeIsReadInTheTablesOrderAndOrderByInItsOwn) {
  TempDir dir;
  const std::string path = MakeNotes(dir);
  Connection conn;
  conn.Open(SqliteConnectionString(path));
  const std::pair<const char*, std::vector<std::int64_t>> cases[] = {
      {"SELECT NoteID, NoteText FROM notes WHERE NoteID BETWEEN 20 AND 40", {30, 20, 40}},
      {"select [NoteID] from [notes] where NoteID between -5 and 10;", {10}},
      {"SELECT NoteID FROM notes WHERE NoteID BETWEEN 41 AND 49", {}},
      {"SELECT NoteID FROM notes ORDER BY NoteID", {10, 20, 30, 40, 50}},
      {"SELECT NoteID FROM notes WHERE NoteID BETWEEN 15 AND 45 ORDER BY NoteID", {20, 30, 40}},
  };
  for (const auto& [source, ids] : cases) {
    SCOPED_TRACE(source);
    Recordset rs;
    rs.Open(source, conn, adOpenDynamic, adLockReadOnly);
    EXPECT_EQ(Ids(rs), ids);
  }
  // Only the columns named are there.
  Recordset rs;
  rs.Open("SELECT NoteID FROM notes ORDER BY NoteID", conn, adOpenForwardOnly, adLockReadOnly);
  EXPECT_THROW(rs.Fields("ClassID"), Error);
  // Any other statement is no table's name.
  for (const char* source :
       {"SELECT NoteID FROM notes WHERE NoteID > 3", "SELECT NoteID FROM missing ORDER BY NoteID",
        "SELECT NoteID, Nope FROM notes WHERE NoteID BETWEEN 1 AND 2"}) {
    SCOPED_TRACE(source);
    Recordset bad;
    EXPECT_THROW(bad.Open(source, conn, adOpenDynamic, adLockReadOnly), Error);
  }
}

TEST(SqliteSelect, ARangesBodiesComeInPiecesAndRowsStoredMeanwhileCommitAtOnce) {
  TempDir dir;
  const std::string path = MakeNotes(dir);
  Connection conn;
  conn.Open(SqliteConnectionString(path));
  Recordset src, dst;
  src.Open("SELECT NoteID, NoteText FROM notes WHERE NoteID BETWEEN 20 AND 50", conn, adOpenDynamic,
           adLockReadOnly);
  dst.Open("t", conn, adOpenDynamic, adLockOptimistic);
  std::int64_t stored = 0;
  for (; !src.Eof(); src.MoveNext()) {
    dst.AddNew();
    dst.Fields("NoteID").SetValue(src.Fields("NoteID"));
    int pieces = 0;
    for (Value v = src.Fields("NoteText").GetChunk(8192); !v.IsNull();
         v = src.Fields("NoteText").GetChunk(8192), ++pieces) {
      EXPECT_LE(v.AsBinary().size(), 8192u);
      dst.Fields("NoteText").AppendChunk(v);
    }
    EXPECT_EQ(pieces, 3);  // 18000 bytes
    dst.Update();
    EXPECT_EQ(Inspect(path).Count("t"), ++stored);
  }
  EXPECT_EQ(stored, 4);
  const std::vector<Value> text = Inspect(path).Column("t", "NoteText");
  EXPECT_EQ(text.front(), Value::Text(std::string(9000, 'd')));
}

}  // namespace
}  // namespace qel::db
