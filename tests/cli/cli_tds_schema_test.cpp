// What the converted table does not carry over, on the T-SQL test server,
// read from its sys.* views: check names each thing without blocking, convert
// says the same on standard error first and then runs as the dialog does. And
// check's promise on the server: its state is what a convert then does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <string>
#include <vector>

#include "cli_json.h"
#include "cli_process.h"
#include "conversion/messages.h"
#include "db/adodb.h"
#include "dialog_texts.h"
#include "support/tds_server.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::CliRun;
using test::Json;
using test::Kinds;
using test::Lines;
using test::RunCli;
using test::TdsServer;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Runs each statement of `statements` (one a string) on the server.
void Sql(const TdsServer& server, const std::vector<std::string>& statements) {
  db::Connection c;
  c.Open(server.AdoConnectionString());
  // Each string goes to the server as a batch of its own. T-SQL requires CREATE VIEW and CREATE
  // TRIGGER to be the first statement of their batch, so they cannot be joined to the statements
  // before them.
  for (const std::string& s : statements) c.Execute(s);
}

// Drops whatever the cases make, then runs `make`: the database of one case.
void Make(const TdsServer& server, const std::vector<std::string>& make) {
  std::vector<std::string> all;
  // All cases share one database, so whatever the previous one left must go first. The names notes
  // and old_notes appear both here and among the tables, since a case can make notes as a view and
  // a convert leaves the old one behind as old_notes.
  for (const char* view : {"notes", "old_notes"}) {
    all.push_back(std::string("IF EXISTS (SELECT 1 FROM sys.views WHERE name = '") + view +
                  "') DROP VIEW " + view);
  }
  // The order matters: the server refuses to drop a table that a foreign key still points at. So
  // attachments goes before notes and old_notes, and classes, which those two may reference, goes
  // last.
  for (const char* t : {"attachments", "notes", "new_notes", "old_notes", "base", "classes"}) {
    all.push_back(std::string("IF EXISTS (SELECT 1 FROM sys.tables WHERE name = '") + t +
                  "') DROP TABLE " + t);
  }
  all.insert(all.end(), make.begin(), make.end());
  Sql(server, all);
}

// NULL is written out for each column, so that nullability does not depend on the settings of the
// session or the database.
const std::string kFour =
    "NoteID INT NULL, ClassID INT NULL, Time_stamp FLOAT NULL, NoteText IMAGE NULL";
// Naming the columns lets the same insert serve tables with an Extra column or an identity column,
// which takes no explicit value by default. The NoteIDs differ, so a unique index or primary key
// accepts them, and ClassIDs 10 and 20 are the rows the foreign key case puts into classes.
const std::string kRows =
    "INSERT INTO notes (NoteID, ClassID, Time_stamp, NoteText) VALUES (1, 10, 45000.5, "
    "0x41004200), (2, 20, 45001.5, 0x4300)";

struct CarryCase {
  // Only shown in the trace of a failure, so unlike a googletest parameter name it may hold spaces
  // and commas.
  const char* name;
  std::vector<std::string> make;
  std::vector<std::string> kinds;  // after "ready", in order
  std::vector<std::string>
      words;  // said in the messages, in order (the server's names in lower case)
};

TEST(TdsCarryOver, CheckNamesItAndConvertWarnsThenRunsAsTheDialog) {
  QEL_REQUIRE_TDS_SERVER(server);
  // Statements run in the order listed: classes and its rows must exist before notes refers to
  // them, and attachments comes after notes. Names the server makes up cannot be predicted, so for
  // the UNIQUE column only "on NoteID" is expected. The identity column Seq is none of the four,
  // so it is expected under extra_columns and not as a finding of its own.
  const CarryCase cases[] = {
      {"unique index and extra column",
       {"CREATE TABLE notes(" + kFour + ", Extra NVARCHAR(20) NULL)", kRows,
        "CREATE UNIQUE INDEX ux ON notes(NoteID)"},
       {"unique_index_on_note_id", "extra_columns"},
       {"unique index ux on NoteID", ": extra.", "values stay in old_notes"}},
      {"primary key, identity, default, check",
       {"CREATE TABLE notes(NoteID INT NOT NULL PRIMARY KEY, ClassID INT NULL DEFAULT 7, "
        "Time_stamp FLOAT NULL CONSTRAINT positive CHECK (Time_stamp > 0), NoteText IMAGE NULL, "
        "Seq INT IDENTITY(1,1))",
        kRows},
       {"primary_key", "default", "check_constraint", "extra_columns"},
       {"primary key", "(noteid)", "default", "of column classid", "check constraint positive",
        "seq (an identity column)"}},
      {"other index, trigger, foreign keys",
       {"CREATE TABLE classes(ID INT NOT NULL PRIMARY KEY)",
        "CREATE TABLE notes(NoteID INT NOT NULL UNIQUE, ClassID INT NULL REFERENCES classes(ID), "
        "Time_stamp FLOAT NULL, NoteText IMAGE NULL)",
        "INSERT INTO classes VALUES (10), (20)", kRows,
        "CREATE INDEX ix ON notes(ClassID, Time_stamp)",
        "CREATE TABLE attachments(id INT NULL, note INT NULL REFERENCES notes(NoteID))",
        "CREATE TRIGGER stamp ON notes AFTER INSERT AS BEGIN SET NOCOUNT ON END"},
       {"unique_index_on_note_id", "index", "trigger", "foreign_key_to_notes",
        "foreign_key_of_notes"},
       {"on NoteID", "index ix on classid, time_stamp", "trigger stamp",
        "of table attachments (note) points at notes (noteid)", "of notes (classid) to classes"}},
  };
  for (const CarryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Make(server, c.make);
    // The command line carries only a dash for -c; the connection string is handed over in the
    // second argument of RunCli.
    const CliRun json =
        RunCli({"check", "--json", "-c", "-"}, {server.AdoConnectionString(), {}, false});
    EXPECT_EQ(json.status, 0) << json.out << json.err;
    const QJsonObject report = Json(json.out);
    EXPECT_EQ(report["state"].toString().toStdString(), "ready");
    std::vector<std::string> kinds = {"ready"};
    kinds.insert(kinds.end(), c.kinds.begin(), c.kinds.end());
    EXPECT_EQ(Kinds(report), kinds);
    std::vector<std::string> err;
    std::string all;
    const QJsonArray findings = report["findings"].toArray();
    // Skips finding 0, the "ready" entry. The others give both the warnings expected from convert
    // and the text searched for the words.
    for (qsizetype i = 1; i < findings.size(); ++i) {
      const std::string m = findings[i].toObject()["message"].toString().toStdString();
      EXPECT_THAT(m, HasSubstr("after the convert.")) << m;
      err.push_back("warning: " + m);
      all += m + "\n";
    }
    std::size_t at = 0;
    // The words must occur one after another, with anything between them. In the second case
    // "default" and "of column classid" are apart, so how the server writes the default value 7 is
    // left open.
    for (const std::string& w : c.words) {
      const std::size_t found = all.find(w, at);
      EXPECT_NE(found, std::string::npos) << "\"" << w << "\" after " << at << " in\n" << all;
      if (found != std::string::npos) at = found + w.size();
    }

    const test::DialogTexts shown = test::RunDialog(server.AdoConnectionString());
    // The dialog has just converted the only database there is, so the case is built again.
    // Without this the command line would meet an already converted table and its output could not
    // match the dialog's.
    Make(server, c.make);
    const CliRun run = RunCli({"convert", "-c", "-"}, {server.AdoConnectionString(), {}, false});
    err.insert(err.end(), shown.err.begin(), shown.err.end());
    EXPECT_THAT(Lines(run.out), ElementsAreArray(shown.out));
    // and the closing summary of a run that copied.
    std::vector<::testing::Matcher<std::string>> err_lines(err.begin(), err.end());
    // Matched by its start and one phrase, because the dialog's texts have no such line to compare
    // with.
    err_lines.push_back(
        ::testing::AllOf(::testing::StartsWith("convert: "), HasSubstr(" rows copied in ")));
    EXPECT_THAT(Lines(run.err), ElementsAreArray(err_lines));
    EXPECT_EQ(run.status, 0);
    // An assertion, not an expectation, because back() on an empty list is undefined and the
    // checks above let the test go on after a failure.
    ASSERT_FALSE(Lines(run.out).empty());
    EXPECT_EQ(Lines(run.out).back(), std::string(kCompletedConversion) + "0");
  }
  // With no statements of its own this only drops, leaving none of these tables or views to
  // whatever uses the server next.
  Make(server, {});
}

// The result a convert printed last, or -2 when it printed none.
int ResultOf(const CliRun& run) {
  const std::vector<std::string> lines = Lines(run.out);
  const std::string prefix = kCompletedConversion;
  // A prefix test: the search may match only at position 0. The number after the prefix is the
  // result, so a last line ending in "0" gives 0, and a run that printed no such line gives -2,
  // which no state is paired with.
  if (lines.empty() || lines.back().rfind(prefix, 0) != 0) return -2;
  return std::stoi(lines.back().substr(prefix.size()));
}

TEST(TdsPromise, ReadyMeansAConvertSucceeds) {
  QEL_REQUIRE_TDS_SERVER(server);
  struct Kind {
    const char* name;
    std::vector<std::string> make;
    const char* state;
  };
  // Builds the statements of a simple case. Empty `values` leaves the table without rows, which
  // matters where the state depends on the data and not only on the column types.
  auto notes = [](const std::string& columns, const std::string& values) {
    std::vector<std::string> s = {"CREATE TABLE notes(" + columns + ")"};
    if (!values.empty()) {
      s.push_back("INSERT INTO notes (NoteID, ClassID, Time_stamp, NoteText) VALUES " + values);
    }
    return s;
  };
  const std::string typed = kFour;
  // Pairs of cases mark the borders. NoteID 2147483647 and -2147483648 fit an INT and are ready;
  // 2147483648, one more, blocks. A DATETIME Time_stamp blocks with a row and is ready without
  // one. As text, '1.5e3' passes for Time_stamp, while '1e3' blocks for NoteID and '1,5' is no
  // number. A NULL NoteText passes, a NULL Time_stamp does not. Some answers differ from the
  // embedded engine, where a view named notes is blocked and a NoteID of 4294967296 is ready.
  const Kind kinds[] = {
      {"plain", notes(typed, "(1, 10, 45000.5, 0x4100), (2, 20, 1.5, NULL)"), "ready"},
      {"converted",
       notes("NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText NTEXT", "(1, 1, 1, N'a')"),
       "converted"},
      {"unique index and extra column",
       [&] {
         // The lambda is called on the spot, to add one more statement to the usual ones. The
         // index comes after the insert and so is built over the existing row.
         auto s = notes(typed + ", Extra INT NULL", "(1, 10, 45000.5, 0x4100)");
         s.push_back("CREATE UNIQUE INDEX ux ON notes(NoteID)");
         return s;
       }(),
       "ready"},
      {"NoteID above 2^31",
       notes("NoteID BIGINT NULL, ClassID INT NULL, Time_stamp FLOAT NULL, NoteText IMAGE NULL",
             "(1, 10, 1.5, 0x4100), (2147483648, 10, 1.5, 0x4100)"),
       "blocked"},
      {"BIGINT NoteIDs within INT",
       notes("NoteID BIGINT NULL, ClassID INT NULL, Time_stamp FLOAT NULL, NoteText IMAGE NULL",
             "(2147483647, 10, 1.5, 0x4100), (-2147483648, 10, 1.5, 0x4100)"),
       "ready"},
      {"DATETIME Time_stamp",
       notes("NoteID INT NULL, ClassID INT NULL, Time_stamp DATETIME NULL, NoteText IMAGE NULL",
             "(1, 10, '2020-01-01T10:00:00', 0x4100)"),
       "blocked"},
      {"DATETIME Time_stamp, no rows",
       notes("NoteID INT NULL, ClassID INT NULL, Time_stamp DATETIME NULL, NoteText IMAGE NULL",
             ""),
       "ready"},
      {"numbers as text",
       notes("NoteID VARCHAR(20) NULL, ClassID NVARCHAR(20) NULL, Time_stamp VARCHAR(20) NULL, "
             "NoteText IMAGE NULL",
             "(' 12 ', '-3', '1.5e3', 0x4100), ('7.9', '', ' 2 ', 0x4100)"),
       "ready"},
      {"text that is no number",
       notes("NoteID INT NULL, ClassID INT NULL, Time_stamp VARCHAR(20) NULL, NoteText IMAGE NULL",
             "(1, 10, '1,5', 0x4100)"),
       "blocked"},
      {"text NoteID with an exponent",
       notes(
           "NoteID VARCHAR(20) NULL, ClassID INT NULL, Time_stamp FLOAT NULL, NoteText IMAGE NULL",
           "('1e3', 10, 1, 0x4100)"),
       "blocked"},
      {"NULL Time_stamp", notes(typed, "(1, 10, NULL, 0x4100)"), "blocked"},
      {"view named notes",
       {"CREATE TABLE base(" + typed + ")", "INSERT INTO base VALUES (1, 10, 45000.5, 0x4100)",
        "CREATE VIEW notes AS SELECT * FROM base"},
       "ready"},
      {"left-over new_notes",
       [&] {
         auto s = notes(typed, "(1, 10, 1.5, 0x4100)");
         s.push_back("CREATE TABLE new_notes(x INT)");
         return s;
       }(),
       "blocked"},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    Make(server, k.make);
    const CliRun check =
        RunCli({"check", "--json", "-c", "-"}, {server.AdoConnectionString(), {}, false});
    const std::string state = Json(check.out)["state"].toString().toStdString();
    // Builds the case afresh between the two commands, so the convert starts from the same
    // statements as check did, whatever came before it.
    Make(server, k.make);
    const CliRun convert =
        RunCli({"convert", "-c", "-"}, {server.AdoConnectionString(), {}, false});
    const int result = ResultOf(convert);
    EXPECT_EQ(state, k.state) << check.out;
    // Holds in both directions: a "ready" whose convert does not end in 0 fails, and so does any
    // other state whose convert does. Result 1 is tied to "converted" in the same way.
    EXPECT_EQ(state == "ready", result == 0) << state << " but " << convert.out << convert.err;
    EXPECT_EQ(state == "converted", result == 1) << state << " but " << convert.out;
  }
  Make(server, {});
}

}  // namespace
}  // namespace qel
