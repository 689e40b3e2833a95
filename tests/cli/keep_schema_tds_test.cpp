// convert --keep-schema on the T-SQL test server: the converted notes has
// the definition of notes as the sys.* views give it (only NoteText's type
// changed, the names the schema holds once taken with a suffix) and every
// value of every row, and the application's statements behave on it as on
// notes: the defaults and the identity fill an insert (going on where the
// identity of notes was), the check refuses, the trigger writes its audit
// row, the child table's key guards the converted table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli_json.h"
#include "cli_process.h"
#include "db/adodb.h"
#include "db/schema.h"
#include "support/tds_server.h"
#include "support/test_support.h"
#include "tds/tds_sql.h"

namespace qel {
namespace {

using test::CliRun;
using test::RunCli;
using test::TdsServer;
using test::TdsSql;
using ::testing::HasSubstr;
using ::testing::Not;

// The application's table: an identity key, defaults, a collation, a check,
// a unique constraint, a foreign key, two columns beyond the four, two
// indexes, a trigger writing an audit table, a child table whose key points
// at notes. NoteID 13, the last, was deleted: the identity stands above the
// highest NoteID.
const std::vector<std::string> kFixture = {
    "CREATE TABLE classes (ClassID INT PRIMARY KEY)",
    "INSERT INTO classes VALUES (1), (2)",
    "CREATE TABLE notes (NoteID INT IDENTITY(5, 2) NOT NULL CONSTRAINT PK_notes PRIMARY KEY, "
    "ClassID INT NOT NULL DEFAULT 1 CONSTRAINT FK_notes_class REFERENCES classes (ClassID), "
    "Time_stamp FLOAT NOT NULL DEFAULT 0.5, NoteText IMAGE NULL, "
    "Title NVARCHAR(40) COLLATE Latin1_General_CS_AS NOT NULL DEFAULT N'untitled', "
    "Author VARCHAR(20) NULL, CONSTRAINT CK_notes_class CHECK (ClassID > 0), "
    "CONSTRAINT UQ_notes_title UNIQUE (Title, Author))",
    "CREATE INDEX ix_author ON notes (Author DESC, ClassID)",
    "CREATE UNIQUE INDEX ux_time ON notes (Time_stamp, NoteID)",
    "CREATE TABLE audit (NoteID INT)",
    "CREATE TRIGGER tr_notes_audit ON notes AFTER INSERT AS BEGIN SET NOCOUNT ON; "
    "INSERT INTO audit (NoteID) SELECT NoteID FROM inserted; END",
    "CREATE TABLE links (LinkID INT PRIMARY KEY, NoteID INT NOT NULL CONSTRAINT FK_links_notes "
    "REFERENCES notes (NoteID) ON DELETE CASCADE)",
    "INSERT INTO notes (ClassID, Time_stamp, NoteText, Title, Author) VALUES (1, 1.5, "
    "0x6E006F0074006500200031, N't1', 'a1')",
    "INSERT INTO notes (ClassID, Time_stamp, Title) VALUES (2, 3.0, N't2')",
    "INSERT INTO notes (ClassID, Time_stamp, NoteText, Title, Author) VALUES (1, 4.5, "
    "0x6E006F0074006500200033, N't3', 'a2')",
    "INSERT INTO notes (ClassID, Time_stamp, NoteText, Title, Author) VALUES (2, 6.0, "
    "0x6E006F0074006500200034, N't4', NULL)",
    "INSERT INTO notes (ClassID, Time_stamp, NoteText, Title) VALUES (1, 7.5, 0x7800, N't5')",
    "DELETE FROM notes WHERE NoteID = 13",
    "DELETE FROM audit",
    "INSERT INTO links VALUES (1, 7)",
};

void Sql(const TdsServer& server, const std::vector<std::string>& statements) {
  db::Connection c;
  c.Open(server.AdoConnectionString());
  for (const std::string& s : statements) c.Execute(s);
}

std::string Text(const db::Value& v) {
  if (v.IsNull()) return "NULL";
  return v.kind() == db::Value::Kind::kText ? v.AsText() : "?";
}

using Rows = std::vector<std::vector<std::string>>;

// The test server's catalog views fail now and then while another test
// drops its database: asked again, they answer.
std::vector<std::vector<db::Value>> Asked(TdsSql& sql, const std::string& select) {
  for (int attempt = 1;; ++attempt) {
    try {
      return sql.Query(select);
    } catch (const std::runtime_error& e) {
      if (attempt >= 5 ||
          std::string(e.what()).find("could not open relation") == std::string::npos) {
        throw;
      }
    }
  }
}

Rows Query(TdsSql& sql, const std::string& select) {
  Rows rows;
  for (const auto& r : Asked(sql, select)) {
    std::vector<std::string> row;
    for (const db::Value& v : r) row.push_back(Text(v));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string Without(std::string s, const std::string& part) {
  for (std::size_t at = s.find(part); at != std::string::npos; at = s.find(part)) {
    s.erase(at, part.size());
  }
  return s;
}

// The definition of `table` as the catalog holds it, names the schema holds
// once taken as given (without the suffix of the converted table's), the
// indexes by the names they were given, NoteText's type left out.
Rows Definition(TdsSql& sql, const std::string& table) {
  const std::string id = "OBJECT_ID('" + table + "')";
  Rows d = Query(
      sql,
      "SELECT c.column_id, c.name, CASE WHEN c.name = 'notetext' THEN '' ELSE t.name END, "
      "CAST(CASE WHEN c.name = 'notetext' THEN 0 ELSE c.max_length END AS NVARCHAR(10)), "
      "CAST(c.is_nullable AS NVARCHAR(1)), CASE WHEN c.name = 'notetext' THEN '' ELSE "
      "ISNULL(c.collation_name, '') END, CAST(c.is_identity AS "
      "NVARCHAR(1)), ISNULL(d.definition, ''), CASE WHEN c.is_identity = 1 THEN "
      "CAST(IDENT_SEED('" +
          table +
          "') AS NVARCHAR(20)) ELSE '' END, CASE WHEN c.is_identity = 1 "
          "THEN CAST(IDENT_INCR('" +
          table +
          "') AS NVARCHAR(20)) ELSE '' END FROM sys.columns c JOIN "
          "sys.types t ON t.user_type_id = c.user_type_id LEFT JOIN sys.default_constraints d ON "
          "d.object_id = c.default_object_id WHERE c.object_id = " +
          id + " ORDER BY c.column_id");
  for (auto& r : d) r[0] = "column";  // its place is the order
  for (auto r : Query(sql,
                      "SELECT i.name, CAST(i.is_unique AS NVARCHAR(1)), CAST(i.is_primary_key "
                      "AS NVARCHAR(1)), c.name, CAST(ic.is_descending_key AS NVARCHAR(1)) "
                      "FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = "
                      "i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON "
                      "c.object_id = ic.object_id AND c.column_id = ic.column_id WHERE "
                      "i.object_id = " +
                          id + " ORDER BY i.is_primary_key, i.is_unique, c.name")) {
    r[0] = Without(db::ServerIndexNameAsGiven(r[0], {"new_notes", "old_notes", "notes"}),
                   "_converted");
    if (r[0] == "noteid" || r[0] == "classid" || r[0] == "time_stamp") continue;
    d.push_back(r);
  }
  for (auto r : Query(sql,
                      "SELECT name, definition FROM sys.check_constraints WHERE "
                      "parent_object_id = " +
                          id)) {
    d.push_back({Without(r[0], "_converted"), r[1]});
  }
  for (auto r : Query(sql,
                      "SELECT t.name, m.definition FROM sys.triggers t JOIN sys.sql_modules "
                      "m ON m.object_id = t.object_id WHERE t.parent_id = " +
                          id)) {
    d.push_back({Without(r[0], "_converted"), Without(r[1], "_converted")});
  }
  for (auto r : Query(sql,
                      "SELECT name, OBJECT_NAME(referenced_object_id), "
                      "delete_referential_action_desc FROM sys.foreign_keys WHERE "
                      "parent_object_id = " +
                          id)) {
    d.push_back({Without(r[0], "_converted"), r[1], r[2]});
  }
  return d;
}

Rows AllRows(TdsSql& sql, const std::string& table) {
  return Query(sql,
               "SELECT CAST(NoteID AS NVARCHAR(10)), CAST(ClassID AS NVARCHAR(10)), "
               "CAST(Time_stamp AS NVARCHAR(20)), Title, Author FROM " +
                   table + " ORDER BY NoteID");
}

struct Case {
  const char* name;
  std::vector<std::string> options;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TdsKeepSchemaTest : public ::testing::TestWithParam<Case> {};

TEST_P(TdsKeepSchemaTest, TheConvertedNotesHasTheDefinitionAndRowsAndActsAsNotes) {
  QEL_REQUIRE_TDS_SERVER(server);
  Sql(server, kFixture);
  TdsSql sql(server);
  const Rows before = Definition(sql, "notes");
  const Rows rows = AllRows(sql, "notes");

  std::vector<std::string> args = {"convert", "--keep-schema", "-c", server.OdbcConnectionString()};
  args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
  const CliRun run = RunCli(args);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("The primary key pk_notes of notes is pk_notes_converted"));

  // The foreign key of links points at the converted notes, the others'
  // keys stay with old_notes.
  Rows expected = before;
  EXPECT_EQ(Definition(sql, "notes"), expected);
  EXPECT_EQ(Query(sql,
                  "SELECT OBJECT_NAME(referenced_object_id) FROM sys.foreign_keys WHERE "
                  "name = 'fk_links_notes'"),
            (Rows{{"notes"}}));
  EXPECT_EQ(AllRows(sql, "notes"), rows);
  EXPECT_EQ(AllRows(sql, "old_notes"), rows);
  EXPECT_EQ(Query(sql, "SELECT CAST(NoteText AS NVARCHAR(100)) FROM notes ORDER BY NoteID"),
            (Rows{{"note 1"}, {"NULL"}, {"note 3"}, {"note 4"}}));

  const CliRun verify = RunCli({"verify", "-c", server.OdbcConnectionString()});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_THAT(verify.out, HasSubstr("No difference"));
  // check names the type the text was given.
  const bool nvarchar_max = std::find(GetParam().options.begin(), GetParam().options.end(),
                                      "nvarchar-max") != GetParam().options.end();
  EXPECT_THAT(RunCli({"check", "-c", server.OdbcConnectionString()}).out,
              HasSubstr(std::string("notes: 4 rows, NoteText ") +
                        (nvarchar_max ? "NVARCHAR(MAX)" : "NTEXT") + "\n"));
  // The application's statements.
  sql.Exec("INSERT INTO notes (NoteText) VALUES (N'a new note')");
  EXPECT_EQ(Query(sql,
                  "SELECT CAST(NoteID AS NVARCHAR(10)), CAST(ClassID AS NVARCHAR(10)), "
                  "CAST(Time_stamp AS NVARCHAR(10)), Title FROM notes WHERE Title = "
                  "N'untitled'"),
            (Rows{{"15", "1", "0.5", "untitled"}}));
  EXPECT_EQ(Query(sql, "SELECT CAST(NoteID AS NVARCHAR(10)) FROM audit"), (Rows{{"15"}}));
  EXPECT_ANY_THROW(sql.Exec("INSERT INTO notes (ClassID, NoteText) VALUES (0, N'x')"));
  EXPECT_ANY_THROW(sql.Exec("INSERT INTO notes (ClassID, NoteText) VALUES (3, N'x')"));
  sql.Exec("INSERT INTO links VALUES (2, 15)");
  EXPECT_ANY_THROW(sql.Exec("INSERT INTO links VALUES (3, 999)"));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TdsKeepSchemaTest,
    ::testing::Values(Case{"RowByRow", {}}, Case{"Batches", {"--batch-size", "2"}},
                      Case{"Online", {"--online"}},
                      Case{"Jobs", {"--jobs", "3", "--batch-size", "2"}},
                      Case{"OnlineJobs", {"--online", "--jobs", "2"}},
                      Case{"OnlineNVarCharMax", {"--online", "--text-type", "nvarchar-max"}}),
    [](const auto& info) { return std::string(info.param.name); });

// After a revert, the table put aside holds the names the first conversion
// gave its constraints and trigger; a later convert --keep-schema gives the
// next free ones, and the converted notes acts as notes did.
TEST(TdsKeepSchema, AfterARevertALaterConvertGivesTheNextFreeNames) {
  QEL_REQUIRE_TDS_SERVER(server);
  Sql(server, kFixture);
  TdsSql sql(server);
  const std::string cs = server.OdbcConnectionString();
  const Rows rows = AllRows(sql, "notes");
  ASSERT_EQ(RunCli({"convert", "--online", "--revertible", "--keep-schema", "-c", cs}).status, 0);
  const CliRun reverted = RunCli({"revert", "-c", cs});
  ASSERT_EQ(reverted.status, 0) << reverted.out << reverted.err;

  const CliRun again = RunCli({"convert", "--keep-schema", "-c", cs});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.err, HasSubstr("The primary key pk_notes of notes is pk_notes_converted_2"));
  EXPECT_THAT(again.err, HasSubstr("The trigger tr_notes_audit of notes is "
                                   "tr_notes_audit_converted_2"));
  EXPECT_EQ(AllRows(sql, "notes"), rows);
  sql.Exec("INSERT INTO notes (NoteText) VALUES (N'a new note')");
  EXPECT_EQ(Query(sql, "SELECT CAST(NoteID AS NVARCHAR(10)) FROM audit"), (Rows{{"15"}}));
  EXPECT_ANY_THROW(sql.Exec("INSERT INTO notes (ClassID, NoteText) VALUES (0, N'x')"));
  EXPECT_THAT(RunCli({"check", "-c", cs}).out, Not(HasSubstr("the converted notes has not")));
}

// The statements of check's findings of `kind` ("" for all), in order.
std::vector<std::string> Suggested(const std::string& check_json, const std::string& kind = "") {
  std::vector<std::string> statements;
  for (const auto& f : test::Json(check_json)["findings"].toArray()) {
    const QJsonObject finding = f.toObject();
    if (!kind.empty() && finding["kind"].toString().toStdString() != kind) continue;
    for (const auto& s : finding["suggested_statements"].toArray()) {
      statements.push_back(s.toString().toStdString());
    }
  }
  return statements;
}

// What check suggests for a plain convert's notes on the server, run after
// it, gives the converted notes the columns beyond the four with their
// values, the keys, defaults, check, trigger, the foreign keys both ways;
// check then names only the identity, which a server cannot add to a
// column, and the indexes (the test server keeps an index under a name
// made of its table's, so that one made on notes meets old_notes' own: a
// limit of the test server, not of SQL Server, where the statements run).
TEST(TdsKeepSchema, CheckSuggestsWhatAPlainConvertLeavesAndThenWhatIsStillMissing) {
  QEL_REQUIRE_TDS_SERVER(server);
  Sql(server, kFixture);
  TdsSql sql(server);
  const std::string cs = server.OdbcConnectionString();
  const std::vector<std::string> ready = Suggested(RunCli({"check", "--json", "-c", cs}).out);
  EXPECT_FALSE(ready.empty());
  ASSERT_EQ(RunCli({"convert", "-c", cs}).status, 0);
  const CliRun converted = RunCli({"check", "--json", "-c", cs});
  const std::vector<std::string> missing = Suggested(converted.out, "still_missing");
  EXPECT_EQ(missing.size(), ready.size());
  for (const std::string& statement : missing) {
    if (statement.rfind("CREATE ", 0) == 0 && statement.find(" INDEX ") != std::string::npos) {
      continue;
    }
    EXPECT_NO_THROW(sql.Exec(statement)) << statement;
  }
  EXPECT_EQ(AllRows(sql, "notes"), AllRows(sql, "old_notes"));
  const CliRun after = RunCli({"check", "-c", cs});
  std::vector<std::string> left;
  for (const std::string& line : test::Lines(after.out)) {
    if (line.rfind("old_notes has ", 0) == 0) left.push_back(line.substr(0, line.find(',')));
  }
  EXPECT_EQ(left, (std::vector<std::string>{"old_notes has the identity of column noteid",
                                            "old_notes has the index ix_author",
                                            "old_notes has the unique index ux_time"}))
      << after.out;
  sql.Exec("INSERT INTO notes (NoteID, NoteText) VALUES (40, N'x')");
  EXPECT_EQ(Query(sql,
                  "SELECT CAST(NoteID AS NVARCHAR(10)), CAST(ClassID AS NVARCHAR(10)), Title "
                  "FROM notes WHERE NoteID = 40"),
            (Rows{{"40", "1", "untitled"}}));
  EXPECT_EQ(Query(sql, "SELECT CAST(NoteID AS NVARCHAR(10)) FROM audit"), (Rows{{"40"}}));
  EXPECT_ANY_THROW(sql.Exec("INSERT INTO notes (NoteID, ClassID, NoteText) VALUES (41, 0, N'x')"));
  EXPECT_ANY_THROW(sql.Exec("INSERT INTO links VALUES (3, 999)"));
  sql.Exec("INSERT INTO links VALUES (3, 40)");
}

}  // namespace
}  // namespace qel
