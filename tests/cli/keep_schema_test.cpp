// convert --keep-schema on the embedded engine: the converted notes has the
// definition of notes (only NoteText's type changed) and every value of every
// row, and the application's own statements behave on it as on notes: the
// defaults and the counter fill an insert, the check refuses, the trigger
// writes its audit row, the key of the child table guards the converted
// table. With batches, online, and NVARCHAR(MAX); a swap that fails is
// rolled back whole and resumed; a copy begun with the option is resumed
// only with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cli_json.h"
#include "cli_process.h"
#include "online_waits.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::CliRun;
using test::RunCli;
using test::SqliteConnectionString;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The application's table: an engine-filled key, defaults, a collation, a
// check, a unique constraint, two columns beyond the four, two indexes, a
// trigger writing an audit table, a child table whose key points at notes.
// NoteID 20 was deleted, so the counter stands above the highest NoteID.
const char kFixture[] = R"(
CREATE TABLE classes (ClassID INTEGER PRIMARY KEY);
INSERT INTO classes VALUES (1), (2);
CREATE TABLE notes (
  NoteID INTEGER PRIMARY KEY AUTOINCREMENT,
  ClassID INT NOT NULL DEFAULT 1 REFERENCES classes(ClassID),
  Time_stamp FLOAT(53) NOT NULL DEFAULT 0.5,
  NoteText IMAGE,
  Title NVARCHAR(40) COLLATE NOCASE NOT NULL DEFAULT 'untitled',
  Author VARCHAR(20),
  CONSTRAINT ck_class CHECK (ClassID > 0),
  CONSTRAINT uq_title UNIQUE (Title, Author));
CREATE INDEX ix_author ON notes(Author DESC, ClassID);
CREATE UNIQUE INDEX ux_time ON notes(Time_stamp, NoteID) WHERE Time_stamp > 0;
CREATE TABLE audit (NoteID INT);
CREATE TRIGGER tr_notes_audit AFTER INSERT ON notes BEGIN INSERT INTO audit VALUES (NEW.NoteID); END;
CREATE TABLE links (LinkID INTEGER PRIMARY KEY, NoteID INT NOT NULL REFERENCES notes(NoteID));
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)
  INSERT INTO notes (ClassID, Time_stamp, Title, Author)
  SELECT 1 + i % 2, i * 1.5, 't' || i, CASE WHEN i % 3 = 0 THEN NULL ELSE 'a' || (i % 3) END
  FROM n;
DELETE FROM notes WHERE NoteID = 20;
DELETE FROM audit;
INSERT INTO links VALUES (1, 3);
)";

// The bodies: "note N" as UTF-16LE bytes, none for NoteID 4.
std::string Bodies() {
  std::string sql;
  for (int i = 1; i < 20; ++i) {
    if (i == 4) continue;
    std::string hex;
    for (char c : "note " + std::to_string(i)) {
      char b[8];
      std::snprintf(b, sizeof b, "%02X00", static_cast<unsigned char>(c));
      hex += b;
    }
    sql += "UPDATE notes SET NoteText = x'" + hex + "' WHERE NoteID = " + std::to_string(i) + ";";
  }
  return sql;
}

void MakeFixture(const std::string& path) {
  test::RunSql(path, kFixture);
  test::RunSql(path, Bodies());
}

// What the converted notes must hold in NoteText.
std::vector<std::vector<std::string>> ExpectedTexts() {
  std::vector<std::vector<std::string>> t;
  for (int i = 1; i < 20; ++i) t.push_back({i == 4 ? "NULL" : "note " + std::to_string(i)});
  return t;
}

using Rows = std::vector<std::vector<std::string>>;

// The rows of `sql` as text ("NULL" for NULL); a failure as one row
// {"error", message}.
Rows Query(const std::string& path, const std::string& sql, bool foreign_keys = false) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  if (foreign_keys) sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  Rows rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    rows.push_back({"error", sqlite3_errmsg(db)});
    sqlite3_close(db);
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) rows = {{"error", sqlite3_errmsg(db)}};
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

std::string One(const std::string& path, const std::string& sql) {
  const Rows r = Query(path, sql);
  return r.empty() || r[0].empty() ? "" : r[0][0];
}

std::string Replaced(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// What the catalog holds of `table`'s definition, with the table's name
// and the type of NoteText taken out: its CREATE TABLE, and each index
// (by the name it was given) and trigger as created, the object's own name
// taken out.
std::vector<std::string> Definition(const std::string& path, const std::string& table,
                                    const std::string& body_type) {
  std::vector<std::string> d;
  std::string create = One(path, "SELECT sql FROM sqlite_master WHERE name = '" + table + "'");
  create = Replaced(create, "\"" + table + "\"", "T");
  create = Replaced(create, "TABLE " + table + " ", "TABLE T ");
  create = Replaced(create, "NoteText " + body_type, "NoteText BODY");
  d.push_back(create);
  for (const auto& r :
       Query(path, "SELECT type, name, sql FROM sqlite_master WHERE tbl_name = '" + table +
                       "' AND type IN ('index', 'trigger') AND sql IS NOT NULL "
                       "AND name NOT IN ('NoteID', 'ClassID', 'Time_stamp') "
                       "ORDER BY type, name")) {
    std::string sql = r[2];
    const std::string name = r[1].substr(0, r[1].find_first_of("~"));
    sql = Replaced(sql, "\"" + r[1] + "\"", "X");
    sql = Replaced(sql, " " + r[1] + " ", " X ");
    sql = Replaced(sql, "\"" + table + "\"", "T");
    sql = Replaced(sql, " ON " + table, " ON T");
    d.push_back(r[0] + " " + Replaced(name, "_converted", "") + ": " + sql);
  }
  return d;
}

// Every column of every row but NoteText.
Rows AllRows(const std::string& path, const std::string& table) {
  return Query(
      path, "SELECT NoteID, ClassID, Time_stamp, Title, Author FROM " + table + " ORDER BY NoteID");
}

Rows Texts(const std::string& path) {
  return Query(path, "SELECT NoteText FROM notes ORDER BY NoteID");
}

struct Case {
  const char* name;
  std::vector<std::string> options;
  const char* body_type;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KeepSchemaTest : public ::testing::TestWithParam<Case> {};

TEST_P(KeepSchemaTest, TheConvertedNotesHasTheDefinitionAndRowsAndActsAsNotes) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("notes.db");
  MakeFixture(path);
  const std::vector<std::string> before = Definition(path, "notes", "IMAGE");
  const Rows rows = AllRows(path, "notes");

  std::vector<std::string> args = {"convert", "--keep-schema", "-c", SqliteConnectionString(path)};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const CliRun run = RunCli(args);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.err,
              HasSubstr("The trigger tr_notes_audit of notes is tr_notes_audit_converted"));

  EXPECT_EQ(Definition(path, "notes", c.body_type), before);
  EXPECT_EQ(Definition(path, "old_notes", "IMAGE"), before);
  EXPECT_EQ(AllRows(path, "notes"), rows);
  EXPECT_EQ(AllRows(path, "old_notes"), rows);
  EXPECT_EQ(Texts(path), ExpectedTexts());
  EXPECT_EQ(test::Inspect(path).Indexes("notes"),
            (std::vector<std::string>{"ClassID", "NoteID", "Time_stamp", "ix_author", "ux_time"}));
  const CliRun verify = RunCli({"verify", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_THAT(verify.out, HasSubstr("No difference"));
  EXPECT_EQ(One(path, "SELECT \"table\" FROM pragma_foreign_key_list('links')"), "notes");
  // check names the type the text was given.
  const std::string text_type = std::string(c.body_type) == "NTEXT" ? "NTEXT" : "NVARCHAR(MAX)";
  EXPECT_THAT(RunCli({"check", "-c", SqliteConnectionString(path)}).out,
              HasSubstr("notes: 19 rows, NoteText " + text_type + "\n"));

  // The application's statements, with the engine's keys checked.
  EXPECT_EQ(Query(path, "INSERT INTO notes (NoteText) VALUES ('a new note')", true), Rows{});
  EXPECT_EQ(Query(path,
                  "SELECT NoteID, ClassID, Time_stamp, Title FROM notes WHERE NoteText = "
                  "'a new note'"),
            (Rows{{"21", "1", "0.5", "untitled"}}));
  EXPECT_EQ(Query(path, "SELECT NoteID FROM audit"), (Rows{{"21"}}));
  EXPECT_THAT(Query(path, "INSERT INTO notes (ClassID, NoteText) VALUES (0, 'x')", true),
              (Rows{{"error", "CHECK constraint failed: ck_class"}}));
  EXPECT_EQ(Query(path, "INSERT INTO links VALUES (2, 21)", true), Rows{});
  EXPECT_EQ(Query(path, "INSERT INTO links VALUES (3, 999)", true),
            (Rows{{"error", "FOREIGN KEY constraint failed"}}));
  EXPECT_EQ(
      Query(path, "INSERT INTO notes (NoteText, Title, Author) VALUES ('y', 'T1', 'a1')", true),
      (Rows{{"error", "UNIQUE constraint failed: notes.Title, notes.Author"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KeepSchemaTest,
    ::testing::Values(Case{"RowByRow", {}, "NTEXT"},
                      Case{"Batches", {"--batch-size", "7"}, "NTEXT"},
                      Case{"Online", {"--online"}, "NTEXT"}, Case{"Jobs", {"--jobs", "4"}, "NTEXT"},
                      Case{"NVarCharMax", {"--text-type", "nvarchar-max"}, "[NVARCHAR(MAX)]"},
                      Case{"OnlineNVarCharMax",
                           {"--online", "--batch-size", "3", "--text-type", "nvarchar-max"},
                           "[NVARCHAR(MAX)]"}),
    [](const auto& info) { return std::string(info.param.name); });

// A step of the swap that fails leaves notes as it was and new_notes whole;
// once the cause is gone, the resume swaps with the definition kept. A copy
// begun with the option is not taken up without it, nor one begun without
// it with it.
TEST(KeepSchema, AFailedSwapIsUndoneWholeAndTheResumeWithTheOptionFinishesIt) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  MakeFixture(path);
  const std::string cs = SqliteConnectionString(path);
  // A run stopped during the copy; then a trigger on new_notes takes the
  // name the converted table's is given (the names of new_notes' own objects
  // are given again by a resume), and the swap of the resume cannot make it.
  test::CliProcess program(
      {"convert", "--keep-schema", "--batch-size", "2", "--max-rate", "4", "-c", cs});
  ASSERT_TRUE(test::WaitForNewNotesRows(path, 2, program.pid())) << "the copy did not begin";
  ::kill(program.pid(), SIGTERM);
  ASSERT_EQ(program.Wait(std::chrono::seconds(60)).status, 128 + SIGTERM);
  test::RunSql(path,
               "CREATE TRIGGER tr_notes_audit_converted AFTER INSERT ON new_notes BEGIN SELECT 1; "
               "END");
  const CliRun failed = RunCli({"convert", "--resume", "--keep-schema", "-c", cs});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, HasSubstr("the trigger tr_notes_audit (as tr_notes_audit_converted) "
                                    "could not be made on the converted notes"));
  EXPECT_EQ(One(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'old_notes'"), "0");
  EXPECT_EQ(One(path, "SELECT typeof(NoteText) FROM notes WHERE NoteID = 1"), "blob");
  EXPECT_EQ(One(path, "SELECT COUNT(*) FROM new_notes"), "19");
  EXPECT_THAT(RunCli({"check", "-c", cs}).out, HasSubstr("convert --resume --keep-schema copies"));

  const CliRun plain = RunCli({"convert", "--resume", "-c", cs});
  EXPECT_EQ(plain.status, 1);
  EXPECT_THAT(plain.err, HasSubstr("convert --resume --keep-schema goes on with it"));
  EXPECT_EQ(One(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'old_notes'"), "0");

  test::RunSql(path, "DROP TRIGGER tr_notes_audit_converted");
  const CliRun resumed = RunCli({"convert", "--resume", "--keep-schema", "-c", cs});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(Definition(path, "notes", "NTEXT"), Definition(path, "old_notes", "IMAGE"));
  EXPECT_EQ(AllRows(path, "notes"), AllRows(path, "old_notes"));
  EXPECT_EQ(Texts(path), ExpectedTexts());

  // A copy begun without the option.
  TempDir other;
  const std::string plain_path = other.File("plain.db");
  MakeFixture(plain_path);
  test::RunSql(plain_path,
               "CREATE TABLE new_notes (NoteID INT NOT NULL, ClassID INT NOT NULL, Time_stamp "
               "FLOAT(53) NOT NULL, NoteText NTEXT)");
  const CliRun refused =
      RunCli({"convert", "--resume", "--keep-schema", "-c", SqliteConnectionString(plain_path)});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("new_notes does not have the columns of notes"));
}

// After a revert, the table put aside holds the names the first conversion
// gave; a later convert --keep-schema gives the next free ones, and the
// converted notes acts as notes did.
TEST(KeepSchema, AfterARevertALaterConvertGivesTheNextFreeNames) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  MakeFixture(path);
  const std::string cs = SqliteConnectionString(path);
  const Rows rows = AllRows(path, "notes");
  ASSERT_EQ(RunCli({"convert", "--online", "--revertible", "--keep-schema", "-c", cs}).status, 0);
  ASSERT_EQ(RunCli({"revert", "-c", cs}).status, 0);
  ASSERT_EQ(One(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'tr_notes_audit_converted'"),
            "1");

  const CliRun again = RunCli({"convert", "--keep-schema", "-c", cs});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.err, HasSubstr("The trigger tr_notes_audit of notes is "
                                   "tr_notes_audit_converted_2 on the converted notes"));
  EXPECT_EQ(AllRows(path, "notes"), rows);
  EXPECT_EQ(Texts(path), ExpectedTexts());
  EXPECT_EQ(Query(path, "INSERT INTO notes (NoteText) VALUES ('a new note')", true), Rows{});
  EXPECT_EQ(Query(path, "SELECT NoteID FROM audit"), (Rows{{"21"}}));
  // check finds nothing of old_notes missing from notes.
  EXPECT_THAT(RunCli({"check", "-c", cs}).out, Not(HasSubstr("the converted notes has not")));
}

// What the option cannot carry stops it before anything is created, unless
// --leave-behind names it.
TEST(KeepSchema, WhatItCannotCarryStopsItUnlessLeftBehindByName) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  test::RunSql(path,
               "CREATE TABLE notes (NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText IMAGE, "
               "Twice INT GENERATED ALWAYS AS (ClassID * 2));"
               "INSERT INTO notes (NoteID, ClassID, Time_stamp, NoteText) VALUES (1, 2, 1.5, "
               "x'4100');");
  const std::string cs = SqliteConnectionString(path);
  EXPECT_THAT(RunCli({"check", "-c", cs}).out,
              HasSubstr("Column Twice of notes is computed: --keep-schema leaves it out of the "
                        "converted notes (old_notes keeps it). convert --keep-schema stops before "
                        "anything changes unless --leave-behind computed_column is given."));
  const CliRun refused = RunCli({"convert", "--keep-schema", "-c", cs});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("Column Twice of notes is computed"));
  EXPECT_THAT(refused.err, HasSubstr("Nothing was changed."));
  EXPECT_EQ(One(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'new_notes'"), "0");

  const CliRun run =
      RunCli({"convert", "--keep-schema", "--leave-behind", "computed_column", "-c", cs});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Query(path, "SELECT NoteID, NoteText FROM notes"), (Rows{{"1", "A"}}));
  EXPECT_EQ(Query(path, "SELECT Twice FROM old_notes"), (Rows{{"4"}}));
}

// The statements check suggests with its findings (in order), and the
// findings' kinds.
std::vector<std::string> Suggested(const QJsonObject& report, std::vector<std::string>* kinds) {
  std::vector<std::string> statements;
  for (const auto& f : report["findings"].toArray()) {
    const QJsonObject finding = f.toObject();
    const QJsonArray s = finding["suggested_statements"].toArray();
    if (kinds && !s.empty()) kinds->push_back(finding["kind"].toString().toStdString());
    for (const auto& statement : s) statements.push_back(statement.toString().toStdString());
  }
  return statements;
}

// What check suggests before a plain convert, run after it, gives the
// converted notes what the engine can add to a table that exists: the
// columns beyond the four with their values, the indexes and the trigger;
// check then names only what it cannot add, and says so. After a convert
// with --keep-schema it names nothing.
TEST(KeepSchema, CheckSuggestsWhatAPlainConvertLeavesAndThenWhatIsStillMissing) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  MakeFixture(path);
  const std::string cs = SqliteConnectionString(path);
  std::vector<std::string> kinds;
  const std::vector<std::string> statements =
      Suggested(test::Json(RunCli({"check", "--json", "-c", cs}).out), &kinds);
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"index", "index", "index", "trigger", "extra_columns"}));
  ASSERT_EQ(RunCli({"convert", "-c", cs}).status, 0);
  // The same statements once converted, the columns first.
  const std::vector<std::string> missing =
      Suggested(test::Json(RunCli({"check", "--json", "-c", cs}).out), nullptr);
  EXPECT_EQ(missing.size(), statements.size());

  for (const std::string& statement : missing) {
    EXPECT_EQ(Query(path, statement), Rows{}) << statement;
  }
  EXPECT_EQ(AllRows(path, "notes"), AllRows(path, "old_notes"));
  const CliRun after = RunCli({"check", "-c", cs});
  EXPECT_THAT(after.out, ::testing::Not(HasSubstr("the statements below"))) << after.out;
  for (const char* left :
       {"the counter of column NoteID", "the default of column ClassID", "the primary key (NoteID)",
        "the check constraint ck_class", "the foreign key of links that points at it"}) {
    EXPECT_THAT(after.out, HasSubstr(std::string("old_notes has ") + left +
                                     ", the converted notes has not: this engine cannot add it"));
  }
  EXPECT_EQ(Query(path,
                  "INSERT INTO notes (NoteID, ClassID, Time_stamp, NoteText) VALUES (30, 1, "
                  "1, 'x')"),
            Rows{});
  EXPECT_EQ(Query(path, "SELECT NoteID FROM audit"), (Rows{{"30"}}));

  TempDir kept_dir;
  const std::string kept = kept_dir.File("notes.db");
  MakeFixture(kept);
  ASSERT_EQ(RunCli({"convert", "--keep-schema", "-c", SqliteConnectionString(kept)}).status, 0);
  EXPECT_EQ(
      test::Kinds(test::Json(RunCli({"check", "--json", "-c", SqliteConnectionString(kept)}).out)),
      std::vector<std::string>{"converted"});
}

// The fixture with `extra` more notes, each with a body of its own.
void MakeBigFixture(const std::string& path, int extra) {
  MakeFixture(path);
  std::string sql = "BEGIN;";
  for (int i = 0; i < extra; ++i) {
    sql += "INSERT INTO notes (ClassID, Time_stamp, NoteText, Title, Author) VALUES (1, " +
           std::to_string(100 + i) + ".25, x'" + (i % 2 ? "41004200" : "4300") + "', 'b" +
           std::to_string(i) + "', 'k');";
  }
  test::RunSql(path, sql + "COMMIT;");
}

// A convert --keep-schema killed at a moment of the seed (before the copy,
// in it, or after it: in or after the swap's transaction), then
// convert --resume --keep-schema: the converted notes has the definition and
// every row of notes, each once.
TEST(KeepSchema, AfterAKillAtAnyMomentTheResumeEndsWithTheDefinitionAndEveryRow) {
  constexpr int kExtra = 20000;
  constexpr std::int64_t kRows = 19 + kExtra;
  struct Kill {
    unsigned seed;
    int batch;
  };
  const Kill kills[] = {{1, 1}, {2, 1}, {3, 7}, {4, 7}, {5, 50}, {6, 1}, {7, 50}, {8, 7}};
  TempDir base;
  const std::string original = base.File("original.db");
  MakeBigFixture(original, kExtra);
  const std::vector<std::string> before = Definition(original, "notes", "IMAGE");
  const Rows rows = AllRows(original, "notes");
  int cut_in_the_copy = 0;
  for (const Kill& k : kills) {
    std::mt19937 random(k.seed);
    // 0: at once; kRows + 1: once the copy is whole (the swap, or after it).
    const std::int64_t at =
        k.seed % 4 == 0 ? kRows + 1 : std::uniform_int_distribution<std::int64_t>(0, kRows)(random);
    SCOPED_TRACE("seed " + std::to_string(k.seed) + ", kill at " + std::to_string(at) + ", batch " +
                 std::to_string(k.batch));
    TempDir dir;
    const std::string path = dir.File("notes.db");
    std::filesystem::copy_file(original, path);
    const std::string cs = SqliteConnectionString(path);
    const std::vector<std::string> batch = {"--batch-size", std::to_string(k.batch)};
    {
      std::vector<std::string> args = {"convert", "--keep-schema", "-c", cs};
      args.insert(args.end(), batch.begin(), batch.end());
      test::CliProcess program(args);
      if (at > 0 && at <= kRows) test::WaitForNewNotesRows(path, at, program.pid());
      if (at > kRows) test::WaitForNewNotesRows(path, kRows, program.pid());
      kill(program.pid(), SIGKILL);
      program.Wait();
      const std::vector<std::string> tables = test::Inspect(path).Tables();
      if (std::find(tables.begin(), tables.end(), "new_notes") != tables.end() &&
          test::RowsIn(path, "new_notes") < kRows) {
        ++cut_in_the_copy;
      }
    }
    std::vector<std::string> resume = {"convert", "--resume", "--keep-schema", "-c", cs};
    resume.insert(resume.end(), batch.begin(), batch.end());
    const CliRun run = RunCli(resume);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Definition(path, "notes", "NTEXT"), before);
    EXPECT_EQ(AllRows(path, "notes"), rows);
    EXPECT_EQ(One(path, "SELECT \"table\" FROM pragma_foreign_key_list('links')"), "notes");
    EXPECT_EQ(test::Inspect(path).Tables(),
              (std::vector<std::string>{"audit", "classes", "links", "notes", "old_notes"}));
  }
  EXPECT_GE(cut_in_the_copy, 3) << "too few kills landed in the copy";
}

// Online, an application moves a unique value from a row already copied to
// one not yet copied: the copy meets the unique key of new_notes at that
// row, carries the recorded changes first and goes on; the converted notes
// holds the rows as notes held them at the cut-over.
TEST(KeepSchema, OnlineAUniqueValueMovedToARowNotYetCopiedIsCarried) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  MakeBigFixture(path, 3000);
  test::CliProcess program({"convert", "--online", "--keep-schema", "--batch-size", "10",
                            "--max-rate", "300", "-c", SqliteConnectionString(path)});
  ASSERT_TRUE(test::WaitForNewNotesRows(path, 50, program.pid()));
  // NoteID 1 ('t1', 'a1') is copied; the last row is not yet: at 300 rows a
  // second the copy reaches it some ten seconds later, time enough for the
  // change below on a busy machine.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 20000);  // the run's transactions are short
  EXPECT_EQ(sqlite3_exec(db,
                         "BEGIN IMMEDIATE; UPDATE notes SET Title = 'moved' WHERE NoteID = 1; "
                         "UPDATE notes SET Title = 't1', Author = 'a1' WHERE NoteID = (SELECT "
                         "MAX(NoteID) FROM notes); COMMIT;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  const CliRun run = program.Wait();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("met a unique key of new_notes"));
  EXPECT_EQ(AllRows(path, "notes"), AllRows(path, "old_notes"));
  EXPECT_EQ(One(path, "SELECT Title FROM notes WHERE NoteID = 1"), "moved");
}

}  // namespace
}  // namespace qel
