// Connection::OpenSchema on the embedded engine: each rowset's rows for one
// database that has a bit of everything, the criteria, and the errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/adodb.h"
#include "support/test_support.h"

namespace qel {
namespace {

using ::testing::ElementsAreArray;

// Each row as its values' texts joined by '|' (NULL for Null).
std::vector<std::string> Rows(db::Connection& c, db::SchemaEnum schema,
                              const std::vector<db::Value>& criteria,
                              const std::vector<const char*>& columns) {
  // Row order is kept as the recordset delivers it, and ElementsAreArray compares in order, so the
  // expectations below pin the sequence of rows as well as their contents.
  std::vector<std::string> out;
  std::unique_ptr<db::Recordset> rs = c.OpenSchema(schema, criteria);
  // A rowset with no match is at Eof from the start, so the loop is skipped and the result is an
  // empty vector.
  for (; !rs->Eof(); rs->MoveNext()) {
    std::string row;
    for (const char* column : columns) {
      const db::Value v = rs->Fields(column).GetValue();
      if (!row.empty()) row += '|';
      // Null is tested first, then integers are printed in decimal, and any other kind goes
      // through AsText. A column whose text is literally NULL would therefore look the same as a
      // Null one.
      row += v.IsNull()                              ? "NULL"
             : v.kind() == db::Value::Kind::kInteger ? std::to_string(v.AsInteger())
                                                     : v.AsText();
    }
    out.push_back(row);
  }
  return out;
}

db::Value T(const char* s) { return db::Value::Text(s); }

// GoogleTest builds a new fixture for each test, so each one gets its own database file and
// connection.
class SqliteSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("s.db");
    // The tables must exist before conn_ opens the file, because that connection is for reading
    // only. Index names are shared by a whole SQLite database, which is why the index on classes
    // can take the name NoteID away from Notes.
    test::RunSql(path_,
                 "CREATE TABLE classes(ID INTEGER PRIMARY KEY, Name TEXT UNIQUE);"
                 "CREATE TABLE Notes(NoteID INT NOT NULL, ClassID INT DEFAULT 3 REFERENCES "
                 "classes, Time_stamp FLOAT, NoteText IMAGE, \"Odd, name\" TEXT DEFAULT 'x', "
                 "CONSTRAINT \"pos it\" CHECK (Time_stamp > 0 /* ) */), CHECK (')' <> ''), "
                 "PRIMARY KEY (NoteID, ClassID));"
                 "CREATE INDEX NoteID ON classes(Name);"  // the name taken by another table
                 "CREATE INDEX \"NoteID~1\" ON Notes(NoteID);"
                 "CREATE UNIQUE INDEX ux ON Notes(Time_stamp, ClassID);"
                 "CREATE TABLE refs(a INT, b INT, FOREIGN KEY (a, b) REFERENCES Notes(NoteID, "
                 "ClassID));"
                 "CREATE TRIGGER t1 AFTER DELETE ON Notes BEGIN SELECT 1; END;"
                 "CREATE VIEW v AS SELECT NoteID FROM Notes;");
    conn_.SetMode(db::adModeRead);
    conn_.Open(test::SqliteConnectionString(path_));
  }
  // Members are destroyed in reverse order, so conn_ goes before the directory that holds its
  // file.
  test::TempDir dir_;
  std::string path_;
  db::Connection conn_;
};

TEST_F(SqliteSchema, EachRowsetAnswersFromTheEnginesCatalog) {
  // The criterion is in lower case, yet the row carries the name as it was declared, Notes.
  EXPECT_THAT(Rows(conn_, db::adSchemaTables, {T("notes")}, {"TABLE_NAME", "TABLE_TYPE"}),
              ElementsAreArray({"Notes|TABLE"}));
  EXPECT_THAT(Rows(conn_, db::adSchemaTables, {T("V")}, {"TABLE_NAME", "TABLE_TYPE"}),
              ElementsAreArray({"v|VIEW"}));
  EXPECT_THAT(Rows(conn_, db::adSchemaTables, {T("nothing")}, {"TABLE_NAME"}),
              ElementsAreArray(std::vector<std::string>{}));
  // Taking ClassID|2|1|3|1|3|INT|0 in order: second column, has a default, default text 3,
  // nullable, data type 3, declared INT, no identity. It is nullable although it belongs to the
  // primary key, since SQLite demands NOT NULL to be spelled out there. A text default keeps its
  // quotes, as 'x' shows.
  EXPECT_THAT(
      Rows(conn_, db::adSchemaColumns, {T("notes")},
           {"COLUMN_NAME", "ORDINAL_POSITION", "COLUMN_HASDEFAULT", "COLUMN_DEFAULT", "IS_NULLABLE",
            "DATA_TYPE", "TYPE_NAME", "IS_IDENTITY"}),
      ElementsAreArray({"NoteID|1|0|NULL|0|3|INT|0", "ClassID|2|1|3|1|3|INT|0",
                        "Time_stamp|3|0|NULL|1|5|FLOAT|0", "NoteText|4|0|NULL|1|205|IMAGE|0",
                        "Odd, name|5|1|'x'|1|201|TEXT|0"}));
  // ID is declared INTEGER PRIMARY KEY, which SQLite makes an alias of the rowid, so it counts as
  // identity. NoteID above is part of a two-column key and does not.
  EXPECT_THAT(Rows(conn_, db::adSchemaColumns, {T("classes")}, {"COLUMN_NAME", "IS_IDENTITY"}),
              ElementsAreArray({"ID|1", "Name|0"}));
  EXPECT_THAT(Rows(conn_, db::adSchemaPrimaryKeys, {T("notes")}, {"COLUMN_NAME", "ORDINAL"}),
              ElementsAreArray({"NoteID|1", "ClassID|2"}));
  // The index that had to take "NoteID~1" is NoteID on its table.
  EXPECT_THAT(Rows(conn_, db::adSchemaIndexes, {T("notes")},
                   {"INDEX_NAME", "PRIMARY_KEY", "UNIQUE", "ORDINAL_POSITION", "COLUMN_NAME"}),
              ElementsAreArray({"NoteID|0|0|1|NoteID", "sqlite_autoindex_Notes_1|1|1|1|NoteID",
                                "sqlite_autoindex_Notes_1|1|1|2|ClassID", "ux|0|1|1|Time_stamp",
                                "ux|0|1|2|ClassID"}));
  // The clause ends at its matching parenthesis, so one inside a comment or a string literal must
  // not cut it short. A check without a name gives NULL.
  EXPECT_THAT(
      Rows(conn_, db::adSchemaCheckConstraints, {T("notes")}, {"CONSTRAINT_NAME", "CHECK_CLAUSE"}),
      ElementsAreArray({"pos it|Time_stamp > 0 /* ) */", "NULL|')' <> ''"}));
  EXPECT_THAT(Rows(conn_, db::adSchemaTriggers, {T("notes")}, {"TRIGGER_NAME"}),
              ElementsAreArray({"t1"}));
  // SQLite has no table privileges, and this rowset answers with no rows instead of an error.
  EXPECT_THAT(Rows(conn_, db::adSchemaTablePrivileges, {T("notes")}, {"TABLE_NAME"}),
              ElementsAreArray(std::vector<std::string>{}));
  const std::vector<const char*> fk = {"PK_TABLE_NAME", "PK_COLUMN_NAME", "FK_TABLE_NAME",
                                       "FK_COLUMN_NAME", "ORDINAL"};
  // Those that point at Notes, those of Notes (the target's key filled in),
  // and both.
  EXPECT_THAT(Rows(conn_, db::adSchemaForeignKeys, {T("notes")}, fk),
              ElementsAreArray({"Notes|NoteID|refs|a|1", "Notes|ClassID|refs|b|2"}));
  // Criteria go by position: the two Null values leave the first columns open and the third
  // restricts the referencing table.
  EXPECT_THAT(Rows(conn_, db::adSchemaForeignKeys, {db::Value(), db::Value(), T("NOTES")}, fk),
              ElementsAreArray({"classes|ID|Notes|ClassID|1"}));
  // There is one row for each column of a key, so the single-column reference from Notes makes
  // one, where the key of refs made two.
  EXPECT_EQ(Rows(conn_, db::adSchemaForeignKeys, {T("classes")}, fk).size(), 1u);
  // A criterion on a later column.
  EXPECT_THAT(Rows(conn_, db::adSchemaIndexes, {T("notes"), T("UX")}, {"COLUMN_NAME"}),
              ElementsAreArray({"Time_stamp", "ClassID"}));
}

TEST_F(SqliteSchema, ARowsetWithoutATableOrUnknownFailsWithTheLibrarysNumbers) {
  try {
    conn_.OpenSchema(db::adSchemaColumns, {});
    // Reached only if nothing was thrown. The try block is used instead of EXPECT_THROW because
    // the error's number is checked too.
    ADD_FAILURE() << "opened";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.Number(), 3001);
  }
  try {
    // A table is given here, so the failure comes from the rowset number and not from a lacking
    // criterion.
    conn_.OpenSchema(static_cast<db::SchemaEnum>(9), {T("notes")});
    ADD_FAILURE() << "opened";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.Number(), db::errc::kNotSupported);
  }
  // A schema recordset is read-only.
  std::unique_ptr<db::Recordset> rs = conn_.OpenSchema(db::adSchemaTables, {T("notes")});
  // The refusal comes at AddNew itself, before a field is set or Update is called.
  EXPECT_THROW(rs->AddNew(), db::Error);
}

}  // namespace
}  // namespace qel
