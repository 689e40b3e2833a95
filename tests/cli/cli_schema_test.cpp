// What the converted table does not carry over, on the embedded engine: check
// names each thing of the old notes that the new one lacks, without blocking,
// and convert says the same on standard error before it starts, then runs as
// the dialog does. And check's promise: on a table of kinds of database, its
// state is what a convert of a copy then does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_json.h"
#include "cli_process.h"
#include "conversion/messages.h"
#include "demo_db.h"
#include "dialog_texts.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::CliRun;
using test::Json;
using test::Kinds;
using test::Lines;
using test::RunCli;
using test::SqliteConnectionString;
using test::TempDir;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// notes as the conversion finds it, with two rows, declared by `columns`
// (the four and whatever else) and followed by `more` statements.
std::string Notes(const std::string& columns, const std::string& more = "") {
  // The insert names its four columns, so `columns` may add others, which are then left to their
  // defaults, but it must declare these four. `more` runs after the insert: a unique index made
  // there has to accept both rows, and an insert trigger made there does not fire for them.
  return "CREATE TABLE notes(" + columns +
         ");"
         "INSERT INTO notes(NoteID, ClassID, Time_stamp, NoteText) VALUES "
         "(1, 10, 45000.5, x'41004200'), (2, 20, 45001.5, x'4300');" +
         more;
}

// The plain shape: no key, constraint or default, so whatever check reports about a table built
// from it comes from what a case adds.
const std::string kFour = "NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText IMAGE";

struct CarryCase {
  // Also serves as the googletest parameter name, so it must be unique within the suite and made
  // of letters, digits or underscores.
  const char* name;
  std::string sql;
  std::vector<std::string> kinds;  // after "ready", in order
  std::vector<std::string> words;  // said in the messages, in order
};

// googletest finds this overload through the argument's namespace and prints the case name in its
// output; without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const CarryCase& c, std::ostream* os) { *os << c.name; }

class CarryOverTest : public ::testing::TestWithParam<CarryCase> {};

TEST_P(CarryOverTest, CheckNamesItAndConvertWarnsThenRunsAsTheDialog) {
  const CarryCase& c = GetParam();
  TempDir dir;
  // Three files from the same SQL, because a convert rewrites its database: one is only checked,
  // one goes through the dialog and one through the command line. The two converted files can then
  // be compared with each other.
  const std::string checked = dir.File("check.db"), by_dialog = dir.File("dialog.db"),
                    by_cli = dir.File("cli.db");
  for (const std::string& p : {checked, by_dialog, by_cli}) test::RunSql(p, c.sql);

  const CliRun json = RunCli({"check", "--json", "-c", SqliteConnectionString(checked)});
  const CliRun text = RunCli({"check", "-c", SqliteConnectionString(checked)});
  EXPECT_EQ(json.status, 0) << json.out;
  const QJsonObject report = Json(json.out);
  EXPECT_EQ(report["state"].toString().toStdString(), "ready");
  // The report opens with a finding whose kind equals the state, so the expected list starts with
  // it. The comparison is of whole lists: an extra finding, a missing one or a different order
  // fails the case.
  std::vector<std::string> kinds = {"ready"};
  kinds.insert(kinds.end(), c.kinds.begin(), c.kinds.end());
  EXPECT_EQ(Kinds(report), kinds);
  EXPECT_THAT(text.out, HasSubstr("State: ready\n"));

  // The messages of the things left behind, in check's order, each saying
  // what to do afterwards.
  std::vector<std::string> messages;
  const QJsonArray findings = report["findings"].toArray();
  // Starts at 1 because finding 0 is the "ready" entry, which is no thing left behind and gives no
  // warning later on.
  for (qsizetype i = 1; i < findings.size(); ++i) {
    const std::string m = findings[i].toObject()["message"].toString().toStdString();
    EXPECT_THAT(m, HasSubstr("after the convert.")) << m;
    // With the newline appended, the message has to run to the end of its line in the text report,
    // so the JSON and the text form cannot drift apart in wording.
    EXPECT_THAT(text.out, HasSubstr(m + "\n"));
    messages.push_back(m);
  }
  std::string all;
  for (const std::string& m : messages) all += m + "\n";
  // Each search starts where the last match ended, which is what enforces the order. In the first
  // case "plain index NoteID" counts only if it comes after "unique index ux on NoteID", and no
  // stretch of text can satisfy two words.
  std::size_t at = 0;
  for (const std::string& w : c.words) {
    const std::size_t found = all.find(w, at);
    EXPECT_NE(found, std::string::npos) << "\"" << w << "\" after position " << at << " in\n"
                                        << all;
    // After a miss the position stays where it was, so the remaining words are still looked for
    // and each missing one is reported by itself. Adding to npos would wrap around.
    if (found != std::string::npos) at = found + w.size();
  }

  // convert: the same as warnings first, then exactly the dialog's run.
  const test::DialogTexts shown = test::RunDialog(SqliteConnectionString(by_dialog));
  const CliRun run = RunCli({"convert", "-c", SqliteConnectionString(by_cli)});
  // The expected error output is built in the order it must appear: one warning for each message
  // of check, then the dialog's own error lines. Standard output must equal the dialog's with
  // nothing added, so a warning printed there would fail the test.
  std::vector<std::string> err;
  for (const std::string& m : messages) err.push_back("warning: " + m);
  err.insert(err.end(), shown.err.begin(), shown.err.end());
  EXPECT_THAT(Lines(run.out), ElementsAreArray(shown.out));
  // and the closing summary of a run that copied.
  std::vector<::testing::Matcher<std::string>> err_lines(err.begin(), err.end());
  // The dialog's texts hold no such line, so it is added as a pattern on its start and one phrase,
  // leaving the figures open. The list is one of matchers for this reason: the plain strings in it
  // turn into tests for equality.
  err_lines.push_back(
      ::testing::AllOf(::testing::StartsWith("convert: "), HasSubstr(" rows copied in ")));
  EXPECT_THAT(Lines(run.err), ElementsAreArray(err_lines));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Lines(run.out).back(), std::string(kCompletedConversion) + "0");
  const test::Inspect a(by_dialog), b(by_cli);
  EXPECT_EQ(a.Tables(), b.Tables());
  // The converted table ends up with the same three indexes in every case, whatever the old one
  // had. Indexes of the old table stay on old_notes, which the next line compares between the two
  // runs.
  EXPECT_EQ(b.Indexes("notes"), (std::vector<std::string>{"ClassID", "NoteID", "Time_stamp"}));
  EXPECT_EQ(a.Indexes("old_notes"), b.Indexes("old_notes"));

  // After the convert the table is text, and check names what old_notes
  // still has that the converted notes lacks.
  const QJsonObject after =
      Json(RunCli({"check", "--json", "-c", SqliteConnectionString(by_cli)}).out);
  EXPECT_EQ(after["state"].toString().toStdString(), "converted");
  std::vector<std::string> after_kinds = Kinds(after);
  // Stops the test here if it fails, because front and erase need an element. Asking for two also
  // keeps the last comparison from passing on an empty list: each case leaves at least one thing
  // behind.
  ASSERT_GE(after_kinds.size(), 2u);
  EXPECT_EQ(after_kinds.front(), "converted");
  after_kinds.erase(after_kinds.begin());
  // The expected list takes its length from the actual one, so this says that the remaining
  // findings all have the kind "still_missing" without fixing how many there are.
  EXPECT_EQ(after_kinds, std::vector<std::string>(after_kinds.size(), "still_missing"));
}

// Some expectations are about what is not reported or not pinned. Of the three indexes in
// OtherIndexesBesideTheThreePlainOnes only ix and ts are named, as the converted table has a
// NoteID index of its own. The UNIQUE column gets an index named by SQLite, so "unique index" and
// "on ClassID" are separate words with the name left open between them. IntegerPrimaryKey yields
// two findings from one declaration, and REFERENCES classes names no column, yet the message must
// give ID, the primary key of that table.
INSTANTIATE_TEST_SUITE_P(
    Databases, CarryOverTest,
    ::testing::Values(
        CarryCase{"UniqueIndexAndExtraColumn",
                  Notes(kFour + ", Extra TEXT", "CREATE UNIQUE INDEX ux ON notes(NoteID);"),
                  {"unique_index_on_note_id", "extra_columns"},
                  {"unique index ux on NoteID", "plain index NoteID", ": Extra.",
                   "values stay in old_notes"}},
        CarryCase{"IntegerPrimaryKey",
                  Notes("NoteID INTEGER PRIMARY KEY, ClassID INT, Time_stamp FLOAT, NoteText "
                        "IMAGE"),
                  {"primary_key", "identity"},
                  {"primary key of notes (NoteID)", "Column NoteID"}},
        CarryCase{"PrimaryKeyConstraintAndUniqueColumn",
                  Notes("NoteID INT, ClassID INT UNIQUE, Time_stamp FLOAT, NoteText IMAGE, "
                        "CONSTRAINT pk PRIMARY KEY (NoteID, Time_stamp)"),
                  {"primary_key", "index"},
                  {"primary key of notes (NoteID, Time_stamp)", "unique index", "on ClassID"}},
        CarryCase{"OtherIndexesBesideTheThreePlainOnes",
                  Notes(kFour,
                        "CREATE INDEX NoteID ON notes(NoteID); CREATE INDEX ix ON "
                        "notes(ClassID, Time_stamp); CREATE INDEX ts ON notes(Time_stamp DESC, "
                        "NoteID);"),
                  {"index", "index"},
                  {"index ix on ClassID, Time_stamp", "index ts on Time_stamp, NoteID"}},
        CarryCase{"TriggerDefaultAndChecks",
                  Notes("NoteID INT, ClassID INT DEFAULT 7, Time_stamp FLOAT CONSTRAINT "
                        "positive CHECK (Time_stamp > 0), NoteText IMAGE, CHECK (NoteID <> 0)",
                        "CREATE TRIGGER stamp AFTER INSERT ON notes BEGIN SELECT 1; END;"),
                  {"trigger", "default", "check_constraint", "check_constraint"},
                  {"trigger stamp", "default 7 of column ClassID",
                   "check constraint positive CHECK (Time_stamp > 0)", "CHECK (NoteID <> 0)"}},
        CarryCase{"ForeignKeysBothWays",
                  "CREATE TABLE classes(ID INTEGER PRIMARY KEY);" +
                      Notes("NoteID INT, ClassID INT REFERENCES classes, Time_stamp FLOAT, "
                            "NoteText IMAGE",
                            "CREATE TABLE attachments(id INT, note INT REFERENCES "
                            "notes(NoteID));"),
                  {"foreign_key_to_notes", "foreign_key_of_notes"},
                  {"of table attachments (note) points at notes (NoteID)", "it points at old_notes",
                   "of notes (ClassID) to classes (ID)"}}),
    [](const ::testing::TestParamInfo<CarryCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// check's promise: "ready" when, and only when, a convert of a copy succeeds.

struct Kind {
  const char* name;
  std::string sql;  // run on an empty file; "" for the demo database
  // The state expected in check's JSON. It is pinned as well as compared with the convert, so
  // check and convert cannot change their minds together unnoticed.
  const char* state;
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class PromiseTest : public ::testing::TestWithParam<Kind> {};

// The result a convert printed last, or -2 when it printed none.
int ResultOf(const CliRun& run) {
  const std::vector<std::string> lines = Lines(run.out);
  const std::string prefix = kCompletedConversion;
  // rfind with position 0 can match only at the start of the line, so this is a test for a prefix.
  // The -2 equals neither 0 nor 1, so a run without a result line counts neither as a success nor
  // as an already converted table.
  if (lines.empty() || lines.back().rfind(prefix, 0) != 0) return -2;
  return std::stoi(lines.back().substr(prefix.size()));
}

TEST_P(PromiseTest, ReadyMeansAConvertOfACopySucceeds) {
  const Kind& k = GetParam();
  TempDir dir;
  const std::string checked = dir.File("check.db"), converted = dir.File("convert.db");
  // Both files are built the same way, and only the second is converted, so check cannot have
  // influenced what the convert finds.
  for (const std::string& p : {checked, converted}) {
    if (k.sql.empty()) {
      demo::CreateNotesDatabase(p, demo::DemoNotes(40));
    } else {
      test::RunSql(p, k.sql);
    }
  }
  const CliRun check = RunCli({"check", "--json", "-c", SqliteConnectionString(checked)});
  const std::string state = Json(check.out)["state"].toString().toStdString();
  const CliRun convert = RunCli({"convert", "-c", SqliteConnectionString(converted)});
  const int result = ResultOf(convert);
  EXPECT_EQ(state, k.state) << check.out;
  // Comparing the two truth values tests both directions: "ready" with a failed convert is an
  // error, and so is "blocked" with a convert that ends in 0. The next line does the same for
  // "converted" and result 1.
  EXPECT_EQ(state == "ready", result == 0) << state << " but " << convert.out << convert.err;
  EXPECT_EQ(state == "converted", result == 1) << state << " but " << convert.out;
  EXPECT_EQ(check.status == 0, state == "ready" || state == "converted");
}

// Gives values by position, so it fits only a table of exactly the four columns. The closing
// semicolon lets a case append another statement.
const std::string kRows = "INSERT INTO notes VALUES (1, 10, 45000.5, x'4100');";

// A notes that the catalog shows but that cannot be read is told as such,
// not as a missing table.
TEST(Check, TellsATableThatCannotBeReadFromAMissingOne) {
  TempDir dir;
  const std::string path = dir.File("keys.db");
  // SQLite reaches a table's hidden row key under three names, and a declared column hides the
  // name it takes. With all three declared no name is left. The table has no rows, so the refusal
  // cannot come from its data.
  test::RunSql(path, "CREATE TABLE notes(" + kFour + ", rowid INT, oid INT, _rowid_ INT);");
  const CliRun check = RunCli({"check", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(check.status, 1);
  EXPECT_THAT(check.out, ::testing::StartsWith("notes: cannot be read\n"));
  EXPECT_THAT(check.out, HasSubstr("notes cannot be read: a convert would fail at once ("));
  EXPECT_THAT(check.out, HasSubstr("rowid, oid and _rowid_"));
}

// The states turn on small differences. Converted still stores bytes in NoteText, so the declared
// NTEXT decides, not the values. ColumnNamedRowid takes one name of the row key and stays ready,
// while declaring all three blocks. SQLite stores values of any type in these columns, so text in
// an untyped NoteID and 4294967296 (2^32) pass, but a number as the body or a NULL ClassID does
// not. A table already named new_notes or old_notes blocks as well.
INSTANTIATE_TEST_SUITE_P(
    Databases, PromiseTest,
    ::testing::Values(
        Kind{"Demo", "", "ready"},
        Kind{"Converted", Notes("NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText NTEXT"),
             "converted"},
        Kind{"UniqueIndexAndExtraColumn",
             Notes(kFour + ", Extra TEXT", "CREATE UNIQUE INDEX ux ON notes(NoteID);"), "ready"},
        Kind{"ViewNamedNotes",
             "CREATE TABLE base(" + kFour +
                 ");INSERT INTO base VALUES (1, 10, 45000.5, x'4100');"
                 "CREATE VIEW notes AS SELECT * FROM base;",
             "blocked"},
        Kind{"UntypedColumnsHoldingTextAndBytes",
             "CREATE TABLE notes(NoteID, ClassID, Time_stamp, NoteText);"
             "INSERT INTO notes VALUES (1, 10, 45000.5, x'4100'), ('two', 'x', 'y', 'text');",
             "ready"},
        Kind{"UntypedBodyHoldingANumber",
             "CREATE TABLE notes(NoteID, ClassID, Time_stamp, NoteText);"
             "INSERT INTO notes VALUES (1, 10, 45000.5, 12);",
             "blocked"},
        Kind{"NoteIdAbove2To31AndADatetimeText",
             "CREATE TABLE notes(NoteID BIGINT, ClassID INT, Time_stamp DATETIME, NoteText "
             "IMAGE);INSERT INTO notes VALUES (4294967296, 10, '2020-01-01 10:00', x'4100');",
             "ready"},
        Kind{"NullClassId",
             "CREATE TABLE notes(" + kFour + ");INSERT INTO notes VALUES (1, NULL, 1, x'41');",
             "blocked"},
        Kind{"NoNoteText", "CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp FLOAT);",
             "blocked"},
        Kind{"LeftOverNewNotes",
             "CREATE TABLE notes(" + kFour + ");" + kRows + "CREATE TABLE new_notes(x INT);",
             "blocked"},
        Kind{"ColumnNamedRowid",
             "CREATE TABLE notes(" + kFour +
                 ", rowid INT);INSERT INTO notes VALUES (1, 1, 1, x'61', 2), (2, 1, 1, x'62', 1),"
                 "(3, 1, 1, x'63', NULL);",
             "ready"},
        Kind{"EveryNameOfTheRowKeyDeclared",
             "CREATE TABLE notes(" + kFour +
                 ", rowid INT, oid INT, _rowid_ INT);INSERT INTO notes VALUES (1, 1, 1, x'61', 1, "
                 "1, 1);",
             "blocked"},
        Kind{"LeftOverOldNotes",
             "CREATE TABLE notes(" + kFour + ");" + kRows + "CREATE TABLE old_notes(x INT);",
             "blocked"}),
    [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel
