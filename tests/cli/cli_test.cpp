// qel-convert-notes as a user runs it, on the embedded engine: its exit
// statuses and connection strings, convert beside the dialog, check on each
// kind of database it tells apart, verify after a conversion and after rows
// were changed by hand (Ctrl-C in the middle of the copy is among the
// signals of stop_signals_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "cli_json.h"
#include "cli_process.h"
#include "conversion/messages.h"
#include "conversion/version.h"
#include "db/adodb.h"
#include "demo_db.h"
#include "dialog_texts.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::CliOptions;
using test::CliRun;
using test::Files;
using test::Inspect;
using test::Json;
using test::Kinds;
using test::Lines;
using test::RunCli;
using test::SqliteConnectionString;
using test::Strings;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs the command-line program on SQLite files in temporary directories and checks its exit
// status, both output streams and what it leaves on disk. Convert, check and verify each have a
// parameterised suite: a table of cases gives a function or SQL that builds the database and the
// expected outcome, and one test body does the work for all of them. Plain tests cover the command
// line, failed connections and finishing a cut-short swap. Converted and cut-short databases are
// made in process through ConvertOnce, so check and verify are tested apart from the convert
// command.
constexpr int kDemoRows = 600;
// Planted in arguments, connection strings and a file name, then searched for in the output, where
// it must not turn up.
const std::string kSecret = "S3cret-Passw0rd";

// 600 rows pass the progress step of 250 twice, hence the expected lines for 250 and 500 and none
// for 600.
void MakeDemo(const std::string& path) {
  demo::CreateNotesDatabase(path, demo::DemoNotes(kDemoRows));
}

// Leaves the state that verify needs: notes with its bodies as text, and old_notes with the 600
// rows they were made from.
void MakeConverted(const std::string& path) {
  MakeDemo(path);
  test::RecordingWindowSystem ws;
  std::vector<std::string> statuses;
  ASSERT_EQ(test::ConvertOnce(SqliteConnectionString(path), ws, statuses), 0);
}

std::vector<std::int64_t> Ids(const QJsonValue& kind) {
  std::vector<std::int64_t> out;
  for (const QJsonValue& x : kind.toObject()["first_note_ids"].toArray()) {
    // A JSON null, for a row without a NoteID, becomes -1; toInteger alone would turn it into 0,
    // which could be taken for a real id.
    out.push_back(x.isNull() ? -1 : x.toInteger());
  }
  return out;
}

// What the data-access layer itself says about a string it cannot open.
std::string OpenFailure(const std::string& connection_string) {
  db::Connection connection;
  try {
    connection.Open(connection_string);
  } catch (const db::Error& e) {
    return e.Description();
  }
  // ADD_FAILURE and not an ASSERT, which cannot be used in a function that returns a value. The
  // empty string after it only satisfies the return type.
  ADD_FAILURE() << "opened";
  return "";
}

// ---------------------------------------------------------------------------
// convert beside the dialog: the same texts for the same databases.

struct Parity {
  const char* name;
  // Called once for the dialog's file and once for the program's. It must build the same contents
  // both times and depend on nothing but the path.
  std::function<void(const std::string& path)> make;
  int status;
  // What both write, fixed here: the status texts and the result line on
  // standard output, the boxes' lines on standard error. Both sides run the
  // same service, so only these catch a fault in its texts.
  std::vector<std::string> out;
  // The lines of the boxes alone. The program's closing line is kept apart, since the dialog has
  // no counterpart for it.
  std::vector<std::string> err;
  // The program's own last line on standard error, after the dialog's
  // boxes: the summary of a run that copied, or the word on a table that
  // was already converted.
  const char* closing = nullptr;
};

// Leaves the time and the speed open, as they differ between runs, but fixes the row count.
// "convert: 600 rows copied in 0.4 s (1500 rows/s)" matches.
constexpr char kSummaryOf600[] = "^convert: 600 rows copied in [0-9.:]+( s)? \\([0-9]+ rows/s\\)$";

// GoogleTest finds this overload by the argument's type and prints the case's name in a failure
// instead of the bytes of the struct.
void PrintTo(const Parity& p, std::ostream* os) { *os << p.name; }

class ConvertParityTest : public ::testing::TestWithParam<Parity> {};

TEST_P(ConvertParityTest, WritesWhatTheDialogShows) {
  const Parity& p = GetParam();
  TempDir dir;
  const std::string by_dialog = dir.File("dialog.db"), by_cli = dir.File("cli.db");
  // Two files with the same contents, so the dialog and the program each convert a fresh database
  // and the results can be set side by side afterwards.
  p.make(by_dialog);
  p.make(by_cli);

  const test::DialogTexts shown = test::RunDialog(SqliteConnectionString(by_dialog));
  const CliRun run = RunCli({"convert", "-c", SqliteConnectionString(by_cli)});

  // The dialog is held to the fixed texts first and the program then to the dialog, so a failure
  // shows which of the two moved.
  EXPECT_EQ(shown.out, p.out);
  EXPECT_EQ(shown.err, p.err);
  EXPECT_THAT(Lines(run.out), ElementsAreArray(shown.out));
  std::vector<std::string> err = Lines(run.err);
  // Checks and removes the closing line, after which the rest must equal the boxes. With no
  // closing line expected, one that appears fails the comparison below.
  if (p.closing != nullptr) {
    ASSERT_THAT(err, Not(IsEmpty()));
    EXPECT_THAT(err.back(), ::testing::MatchesRegex(p.closing));
    err.pop_back();
  }
  EXPECT_THAT(err, ElementsAreArray(shown.err));
  EXPECT_EQ(run.status, p.status);
  // The tables the two leave, row for row.
  const Inspect a(by_dialog), b(by_cli);
  // Needed before the loop, which walks only the dialog's tables and would miss one that the
  // program alone had left.
  EXPECT_EQ(a.Tables(), b.Tables());
  for (const std::string& table : a.Tables()) {
    // Compared inside EXPECT_TRUE so that a failure prints the table's name and not the contents
    // of hundreds of rows.
    EXPECT_TRUE(a.Columns(table) == b.Columns(table)) << table;
  }
}

// The function at the end turns each case's name into part of the test's name. GoogleTest requires
// these to be unique within the suite and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Databases, ConvertParityTest,
    ::testing::Values(
        Parity{"Demo",
               MakeDemo,
               0,
               {"Starting Conversion", "Processed 250 notes...", "Processed 500 notes...",
                "Completed Conversion (0)", "Completed Conversion = 0"},
               {},
               kSummaryOf600},
        Parity{"AlreadyWideText",
               [](const std::string& path) {
                 // With the column already NTEXT the result is 1, which is no failure: the exit
                 // status stays 0 and no row is copied.
                 demo::CreateNotesDatabase(path, demo::DemoNotes(3), "NTEXT");
               },
               0,
               {"Starting Conversion", "Completed Conversion = 1"},
               {},
               "^NoteText of notes is already text \\(NTEXT\\): nothing was changed\\.$"},
        Parity{"NoNotesTable",
               [](const std::string& path) {
                 // The name only begins with notes, so this also shows that the table is looked up
                 // by its exact name.
                 test::RunSql(path, "CREATE TABLE notes_archive(NoteID INT, NoteText IMAGE)");
               },
               1,
               {"Starting Conversion", "Completed Conversion = -1"},
               {"error: Conversion Failed: no such table: notes"}},
        Parity{"NoNoteTextColumn",
               [](const std::string& path) {
                 // The other three columns are as the conversion expects, so the absence of
                 // NoteText is the only thing that can fail.
                 test::RunSql(
                     path,
                     "CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp FLOAT, Body IMAGE);"
                     "INSERT INTO notes VALUES (1, 1, 45000.0, x'4100');");
               },
               1,
               {"Starting Conversion", "Completed Conversion = -1"},
               {"error: Conversion Failed: Item cannot be found in the collection corresponding "
                "to the requested name or ordinal."}},
        Parity{"NullNoteIdInThirdRow",
               [](const std::string& path) {
                 std::vector<demo::Note> notes = demo::DemoNotes(5);
                 // The column of notes accepts the NULL; it is the NOT NULL of new_notes.NoteID
                 // that refuses it, in the middle of the copy.
                 notes[2].note_id.reset();
                 demo::CreateNotesDatabase(path, notes);
               },
               1,
               {"Starting Conversion", "Completed Conversion = -1"},
               {"error: Conversion Failed: NOT NULL constraint failed: new_notes.NoteID"}},
        Parity{"LeftOverNewNotes",
               [](const std::string& path) {
                 MakeDemo(path);
                 // Creating new_notes is the step that fails, before the copy, so no "Processed"
                 // line and no summary are expected.
                 test::RunSql(path, "CREATE TABLE new_notes(x INT)");
               },
               1,
               {"Starting Conversion", "Completed Conversion = -1"},
               {"error: Create Table Failed: There is already an object named 'new_notes' in the "
                "database."}},
        Parity{"LeftOverOldNotes",
               [](const std::string& path) {
                 MakeDemo(path);
                 // Nothing is in the way until notes is to be renamed, after all 600 rows were
                 // copied. That is why the progress lines and the summary appear although the run
                 // ends with status 1.
                 test::RunSql(path, "CREATE TABLE old_notes(x INT)");
               },
               1,
               {"Starting Conversion", "Processed 250 notes...", "Processed 500 notes...",
                "Completed Conversion (-1)", "Completed Conversion = -1"},
               {"error: Rename Current To Old Failed: Error: The new name 'old_notes' is already "
                "in use as a object name and would cause a duplicate that is not permitted."},
               kSummaryOf600}),
    [](const ::testing::TestParamInfo<Parity>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The command line: usage errors, and the ways to give a connection string.

TEST(CommandLine, UsageErrorsExitWith2AndTouchNothing) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  // A database that could be converted: if a faulty command line were carried out after all, the
  // files would change and the last check would notice.
  MakeDemo(path);
  const std::string cs = SqliteConnectionString(path);
  const auto before = Files(dir.path());
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // Arguments are counted from 1 after the program's name. The file cs.txt is never made, so
  // giving both sources has to be reported before any attempt to read it. An unknown long option
  // is repeated up to its equals sign and a short one up to its letter, as the rest may hold a
  // password.
  const Case cases[] = {
      {{}, "no command given"},
      {{"frobnicate", "-c", cs}, "unknown command in argument 1"},
      {{"check", "--frobnicate", "-c", cs}, "unknown option --frobnicate"},
      {{"convert", "--json", "-c", cs}, "--json is for check and verify"},
      {{"check"}, "no connection string"},
      {{"check", "-c"}, "-c/--connection needs a value"},
      {{"check", "-c", cs, "--connection-file", dir.File("cs.txt")}, "either with -c or with"},
      {{"convert", "--connection-file", dir.File("missing.txt")},
       "cannot read the connection file"},
      {{"check", "verify", "-c", cs}, "unexpected argument 2"},
      // Arguments that may be connection strings are never repeated.
      {{"Provider=SQLite;Password=" + kSecret}, "unknown command in argument 1"},
      {{"check", "Provider=SQLite;Password=" + kSecret}, "unexpected argument 2"},
      {{"check", "--conection=Provider=SQLite;Password=" + kSecret},
       "unknown option --conection=..."},
      {{"check", "-xPassword=" + kSecret}, "unknown option -x..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const CliRun run = RunCli(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr(c.says));
    // Each usage error, whatever its cause, also points to the help, and all of it goes to
    // standard error.
    EXPECT_THAT(run.err, HasSubstr("Try 'qel-convert-notes --help'."));
    EXPECT_THAT(run.err, Not(HasSubstr(kSecret)));
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(Files(dir.path()), before);
}

TEST(CommandLine, HelpAndVersion) {
  const CliRun help = RunCli({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* part :
       {"Usage: qel-convert-notes COMMAND", "convert", "check", "verify", "COMMAND --help",
        "--connection-file FILE", "-c -", "QEL_CONNECTION", "process list", "130", "--quiet",
        "--timestamps", "At most 64 KiB", "read without echo"}) {
    EXPECT_THAT(help.out, HasSubstr(part));
  }
  // Each command's own help: its text and its options, not the others'.
  struct Own {
    // `has` are pieces the command's own help must contain; `lacks` are options or texts that
    // belong to another command and must stay out.
    const char* command;
    std::vector<const char*> has, lacks;
  };
  const Own own[] = {
      {"convert",
       {"Usage: qel-convert-notes convert", "the total is counted once before the run",
        "--batch-size N", "--postpone-cut-over FILE", "--connection-file FILE", "130"},
       {"--json", "Read-only: compares every row"}},
      {"check",
       {"Usage: qel-convert-notes check", "--json", "--connection-file FILE"},
       {"--batch-size N", "--postpone-cut-over"}},
      {"verify", {"Usage: qel-convert-notes verify", "digests", "--json"}, {"--batch-size N"}},
  };
  for (const Own& o : own) {
    SCOPED_TRACE(o.command);
    const CliRun run = RunCli({o.command, "--help"});
    EXPECT_EQ(run.status, 0);
    for (const char* part : o.has) EXPECT_THAT(run.out, HasSubstr(part));
    for (const char* part : o.lacks) EXPECT_THAT(run.out, Not(HasSubstr(part)));
  }
  // The option is accepted after a command as well, and without a connection string, since nothing
  // is opened.
  const CliRun version = RunCli({"check", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("qel-convert-notes ") + kVersion + "\n");
}

TEST(CommandLine, EveryWayOfGivingTheConnectionStringWorks) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  MakeDemo(path);
  const std::string cs = SqliteConnectionString(path);
  const std::string file = dir.File("connection.txt");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program reads it. Its last line break must not become part of the connection string.
  std::ofstream(file) << cs << "\n";
  // Names a file that is never created. If the environment won over the command line, opening it
  // would fail and the case with it.
  const std::string elsewhere = "QEL_CONNECTION=" + SqliteConnectionString(dir.File("no.db"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    CliOptions options;
  };
  // Covers the joined and the separate spelling of each option, an option placed before the
  // command, and a string on standard input that ends in a carriage return and a line feed. All of
  // them lead to the same database.
  const Case cases[] = {
      {"file", {"check", "--connection-file", file}, {}},
      {"file=", {"check", "--connection-file=" + file, "--json"}, {}},
      {"standard input", {"check", "-c", "-"}, {cs + "\r\n", {}, false}},
      {"environment", {"check"}, {"", {"QEL_CONNECTION=" + cs}, false}},
      {"argument", {"check", "-c", cs}, {}},
      {"argument=", {"--connection=" + cs, "check"}, {}},
      {"-cSTRING", {"check", "-c" + cs}, {}},
      {"argument before the environment", {"check", "-c", cs}, {"", {elsewhere}, false}},
      {"file before the environment",
       {"check", "--connection-file", file},
       {"", {elsewhere}, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun run = RunCli(c.args, c.options);
    EXPECT_EQ(run.status, 0) << run.err;
    // The word appears in both the plain and the JSON report, so one check serves the case with
    // --json too.
    EXPECT_THAT(run.out, HasSubstr("ready"));
  }
}

// A connection that cannot be opened: exit 2, the library's own words, and
// never the password.
TEST(CommandLine, FailedConnectionExitsWith2WithoutThePassword) {
  TempDir dir;
  const std::string& secret = kSecret;
  // The strings fail at different stages: a file that does not exist, a quote that is never
  // closed, a provider nobody knows, and a file whose own name holds the password.
  const std::string strings[] = {
      SqliteConnectionString(dir.File("missing.db")) + ";Password=" + secret,
      "Provider='SQLite;Password=" + secret,
      "Provider=NoSuchEngine;Password=" + secret,
      // The engine names the file, whose name holds the password.
      SqliteConnectionString(dir.File(secret + ".db")) + ";Password=" + secret,
  };
  for (const std::string& cs : strings) {
    // Asks the data-access layer in process for its message, so the expected text is not written
    // down twice.
    const std::string why = OpenFailure(cs);
    for (const char* command : {"convert", "check", "verify"}) {
      SCOPED_TRACE(std::string(command) + " " + why);
      const CliRun run = RunCli({command, "-c", "-"}, {cs, {}, false});
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.out, "");
      // The whole of standard error is the fixed prefix and the layer's own message. With the
      // check below, this means that the message itself must already come without the password.
      EXPECT_EQ(run.err, "error: " + std::string(kCouldNotOpenConnection) + why + "\n");
      EXPECT_THAT(run.err, Not(HasSubstr(secret)));
    }
    // With --json a failed connection is still reported as a JSON object on standard output, with
    // ok set to false, so a script has something to parse.
    const CliRun json = RunCli({"check", "--json", "-c", cs});
    EXPECT_EQ(json.status, 2);
    EXPECT_FALSE(Json(json.out)["ok"].toBool());
    EXPECT_THAT(json.out, Not(HasSubstr(secret)));
  }
  // SQLite creates a missing file by default when it opens one. The empty directory shows that a
  // wrong path leaves no new database behind.
  EXPECT_THAT(Files(dir.path()), IsEmpty());
}

// ---------------------------------------------------------------------------
// check: each kind of database it tells apart, with nothing changed.

// A conversion whose statement starting with `refused` fails, as when the
// program is killed before that statement: the table swap is cut short there.
void ConvertCutShortAt(const std::string& path, const std::string& refused) {
  // Built before the refusing connection is opened, so the refusal concerns the conversion alone.
  MakeDemo(path);
  auto shared = std::make_shared<test::RefusingConnection::Shared>();
  shared->refuse_prefix = refused;
  shared->refusal = db::Error(1, "killed");
  const auto conn = test::OpenRefusing(path, shared);
  test::RecordingWindowSystem ws;
  std::vector<std::string> statuses;
  // Confirms that the prefix met a statement; otherwise the conversion would have finished and the
  // case would be testing a converted database.
  ASSERT_EQ(test::ConvertOnce(*conn, ws, statuses), -1);
}

struct CheckCase {
  const char* name;
  std::function<void(const std::string& path)> make;
  int status;
  std::string state;
  // The kinds of the findings in the order in which they are reported. A state can carry several,
  // as when a ready database also has odd bodies.
  std::vector<std::string> kinds;
  // Statements that complete a swap already begun. Those in `suggested` instead clear an obstacle,
  // and in the cases below no database has both.
  std::vector<std::string> finish;
  std::vector<std::string> suggested;
  // Further checks on the report for this case alone; nullptr where there are none.
  std::function<void(const QJsonObject& report)> more;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// In the order in which the conversion creates them, so a swap cut short at one index still needs
// that one and those after it.
const std::vector<std::string> kAllIndexes = {"CREATE INDEX [NoteID] ON notes(NoteID)",
                                              "CREATE INDEX [ClassID] ON notes(ClassID)",
                                              "CREATE INDEX [Time_stamp] ON notes(Time_stamp)"};

// The first list is taken by value, so the one passed in, such as a case's own, is left as it was.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class CheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckTest, TellsTheStateAndChangesNothing) {
  const CheckCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("notes.db");
  c.make(path);
  // Taken after make() and compared once both forms of the command have run. A file left beside
  // the database would show up as well as a change inside it.
  const auto before = Files(dir.path());

  const CliRun json = RunCli({"check", "--json", "-c", SqliteConnectionString(path)});
  const CliRun text = RunCli({"check", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(Files(dir.path()), before);

  EXPECT_EQ(json.status, c.status);
  EXPECT_EQ(json.err, "");
  // The JSON report is a single line, so a script can read it as one record.
  ASSERT_EQ(Lines(json.out).size(), 1u) << json.out;
  const QJsonObject report = Json(json.out);
  EXPECT_EQ(report["command"].toString().toStdString(), "check");
  EXPECT_EQ(report["ok"].toBool(), c.status == 0);
  EXPECT_EQ(report["state"].toString().toStdString(), c.state);
  EXPECT_EQ(Kinds(report), c.kinds);
  EXPECT_EQ(Strings(report["finish_statements"]), c.finish);
  EXPECT_EQ(Strings(report["suggested_statements"]), c.suggested);
  // An empty std::function tests as false, and calling one would throw.
  if (c.more) c.more(report);

  // The report for people says the same, statements included.
  EXPECT_EQ(text.status, c.status);
  for (const QJsonValue& f : report["findings"].toArray()) {
    EXPECT_THAT(text.out, HasSubstr(f.toObject()["message"].toString().toStdString()));
  }
  // Each statement stands on a line of its own, indented by four spaces, so it can be copied
  // without surrounding text.
  for (const std::string& s : Concat(c.finish, c.suggested)) {
    EXPECT_THAT(text.out, HasSubstr("\n    " + s + "\n"));
  }
  EXPECT_THAT(text.out, HasSubstr("State: " + c.state + "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Databases, CheckTest,
    ::testing::Values(
        CheckCase{"Ready",
                  MakeDemo,
                  0,
                  "ready",
                  {"ready"},
                  {},
                  {},
                  [](const QJsonObject& r) {
                    // Adds up the stored sizes from the same generator that filled the table.
                    // Bodies are counted in bytes and a NULL body adds nothing.
                    std::int64_t bytes = 0;
                    for (const demo::Note& n : demo::DemoNotes(kDemoRows)) {
                      if (n.body) bytes += static_cast<std::int64_t>(n.body->size());
                    }
                    EXPECT_EQ(r["rows"].toInteger(), kDemoRows);
                    EXPECT_EQ(r["body_bytes"].toInteger(), bytes);
                    EXPECT_EQ(r["tables"]["notes"]["note_text_type"].toString(), "IMAGE");
                    EXPECT_FALSE(r["tables"]["new_notes"]["exists"].toBool());
                    EXPECT_FALSE(r["tables"]["old_notes"]["exists"].toBool());
                  }},
        CheckCase{"TextWithoutOldNotes",
                  [](const std::string& path) {
                    // Without old_notes there is nothing left to compare with, yet the type of the
                    // column alone is enough for the state "converted".
                    demo::CreateNotesDatabase(path, demo::DemoNotes(3), "NTEXT");
                  },
                  0,
                  "converted",
                  {"converted"},
                  {},
                  {},
                  nullptr},
        CheckCase{"Converted",
                  MakeConverted,
                  0,
                  "converted",
                  {"converted"},
                  {},
                  {},
                  [](const QJsonObject& r) {
                    EXPECT_EQ(r["tables"]["notes"]["rows"].toInteger(), kDemoRows);
                    EXPECT_EQ(r["tables"]["old_notes"]["rows"].toInteger(), kDemoRows);
                  }},
        CheckCase{"LeftOverNewNotes",
                  [](const std::string& path) {
                    MakeDemo(path);
                    // The two rows are there so that the report has a count to show before it
                    // suggests dropping the table.
                    test::RunSql(path,
                                 "CREATE TABLE new_notes(x INT); INSERT INTO new_notes "
                                 "VALUES (1), (2)");
                  },
                  1,
                  "blocked",
                  {"new_notes_exists"},
                  {},
                  {"DROP TABLE new_notes"},
                  [](const QJsonObject& r) {
                    EXPECT_EQ(r["tables"]["new_notes"]["rows"].toInteger(), 2);
                  }},
        CheckCase{"LeftOverOldNotes",
                  [](const std::string& path) {
                    MakeDemo(path);
                    // The suggestion renames this table out of the way and does not drop it,
                    // unlike new_notes in the case above.
                    test::RunSql(path, "CREATE TABLE old_notes(x INT)");
                  },
                  1,
                  "blocked",
                  {"old_notes_exists"},
                  {},
                  {"sp_rename @objname='old_notes',@newname='old_notes_before'"},
                  nullptr},
        CheckCase{"RefusedValues",
                  [](const std::string& path) {
                    std::vector<demo::Note> notes = demo::DemoNotes(8);
                    // Indexes 2, 5 and 6 are rows 3, 6 and 7, each with a NULL in another column.
                    // They make one finding with a count of 3.
                    notes[2].note_id.reset();
                    notes[5].class_id.reset();
                    notes[6].time_stamp.reset();
                    demo::CreateNotesDatabase(path, notes);
                  },
                  1,
                  "blocked",
                  {"refused_values"},
                  {},
                  {},
                  [](const QJsonObject& r) {
                    const QJsonObject refused = r["refused_rows"].toObject();
                    EXPECT_EQ(refused["count"].toInteger(), 3);
                    const QJsonArray first = refused["first"].toArray();
                    ASSERT_EQ(first.size(), 3);
                    // Rows are numbered from 1. The number is what identifies this one, as its
                    // NoteID is the value that is missing.
                    EXPECT_EQ(first[0]["row"].toInteger(), 3);
                    EXPECT_TRUE(first[0]["note_id"].isNull());
                    EXPECT_EQ(first[0]["column"].toString(), "NoteID");
                    EXPECT_EQ(first[1]["note_id"].toInteger(), 6);
                    EXPECT_EQ(first[1]["column"].toString(), "ClassID");
                    EXPECT_EQ(first[2]["note_id"].toInteger(), 7);
                    EXPECT_EQ(first[2]["column"].toString(), "Time_stamp");
                  }},
        CheckCase{"BodiesNotWholeUtf16",
                  [](const std::string& path) {
                    std::vector<demo::Note> notes = demo::DemoNotes(9);
                    notes[1].body->push_back(0x41);  // odd length
                    // A lone high surrogate at the end, a lone low one inside.
                    *notes[5].body = demo::Utf16Le("ab");
                    // 3D D8 is the high surrogate D83D in little-endian order. It needs a low one
                    // after it, but the body ends there.
                    notes[5].body->insert(notes[5].body->end(), {0x3D, 0xD8});
                    // 00 DC is the low surrogate DC00, placed at the start with nothing before it
                    // to form a pair.
                    notes[6].body->insert(notes[6].body->begin(), {0x00, 0xDC});
                    // A pair split by the boundary of two pieces is whole.
                    *notes[7].body = db::Bytes(8190, 0x20);
                    // After 8190 bytes the high half fills bytes 8190 and 8191 and the low half
                    // bytes 8192 and 8193, so a boundary at 8192 falls between them. A checker
                    // that forgot the last unit of the previous piece would report NoteID 8.
                    notes[7].body->insert(notes[7].body->end(), {0x3D, 0xD8, 0x00, 0xDE});
                    demo::CreateNotesDatabase(path, notes);
                  },
                  0,
                  "ready",
                  {"ready", "odd_length_bodies", "lone_surrogates"},
                  {},
                  {},
                  [](const QJsonObject& r) {
                    // These bodies are only remarked on: the state stays "ready" and the status 0.
                    EXPECT_THAT(Ids(r["odd_length_bodies"]), ElementsAre(2));
                    EXPECT_THAT(Ids(r["lone_surrogate_bodies"]), ElementsAre(6, 7));
                  }},
        CheckCase{"NoNotesTable",
                  [](const std::string& path) {
                    test::RunSql(path, "CREATE TABLE notes_archive(NoteID INT)");
                  },
                  1,
                  "blocked",
                  {"notes_missing"},
                  {},
                  {},
                  nullptr},
        CheckCase{"OnlyOldNotes",
                  [](const std::string& path) {
                    MakeDemo(path);
                    // The rows are all there under the other name, so the suggestion is to rename
                    // the table back.
                    test::RunSql(path, "ALTER TABLE notes RENAME TO old_notes");
                  },
                  1,
                  "blocked",
                  {"notes_missing"},
                  {},
                  {"sp_rename @objname='old_notes',@newname='notes'"},
                  nullptr},
        CheckCase{"SwapCutBetweenTheRenames",
                  [](const std::string& path) {
                    // The first rename has gone through and the second has not: no table is called
                    // notes, while new_notes holds the full copy.
                    ConvertCutShortAt(path, "sp_rename @objname='new_notes'");
                  },
                  1,
                  "swap_cut_short_between_renames",
                  {"swap_cut_short_between_renames"},
                  Concat({"sp_rename @objname='new_notes',@newname='notes'"}, kAllIndexes),
                  {},
                  nullptr},
        CheckCase{
            "SwapCutDuringTheIndexes",
            [](const std::string& path) { ConvertCutShortAt(path, "CREATE INDEX [ClassID]"); },
            1,
            "swap_cut_short_during_indexes",
            {"swap_cut_short_during_indexes"},
            {kAllIndexes[1], kAllIndexes[2]},
            {},
            nullptr}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// The statements check prints for a cut-short swap finish it: afterwards
// check finds the database converted and verify finds no difference.
TEST(Check, StatementsItPrintsFinishACutShortSwap) {
  // The earliest and a later point of the cut. Refusing the first index leaves notes in place with
  // all three indexes still to be made.
  for (const char* refused : {"sp_rename @objname='new_notes'", "CREATE INDEX [NoteID]"}) {
    SCOPED_TRACE(refused);
    TempDir dir;
    const std::string path = dir.File("notes.db");
    ConvertCutShortAt(path, refused);
    const std::string cs = SqliteConnectionString(path);
    const QJsonObject before = Json(RunCli({"check", "--json", "-c", cs}).out);
    const std::vector<std::string> finish = Strings(before["finish_statements"]);
    // With an empty list the loop below would run nothing, and the failure would only show later
    // as a wrong state.
    ASSERT_THAT(finish, Not(IsEmpty()));
    {
      // The block ends the connection before the program opens the same file.
      db::Connection conn;
      conn.Open(cs);
      // SQLite itself knows no sp_rename. The statements go through db::Connection, as the
      // conversion's own do.
      for (const std::string& s : finish) conn.Execute(s);
    }
    const CliRun after = RunCli({"check", "--json", "-c", cs});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(Json(after.out)["state"].toString(), "converted");
    // Looks at the database directly, so the outcome does not rest on check's word alone.
    EXPECT_THAT(Inspect(path).Indexes("notes"), ElementsAre("ClassID", "NoteID", "Time_stamp"));
    EXPECT_EQ(RunCli({"verify", "-c", cs}).status, 0);
  }
}

// ---------------------------------------------------------------------------
// verify

struct VerifyCase {
  const char* name;
  const char* change;  // SQL run on the converted database
  // Expected NoteIDs: rows of old_notes without a counterpart in notes, rows of notes beyond
  // those, and rows found in both with other contents.
  std::vector<std::int64_t> missing, extra, different;
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class VerifyTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyTest, FindsEveryRowChangedByHand) {
  const VerifyCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("notes.db");
  MakeConverted(path);
  // An empty string means no change; running the rest of the test on it shows that an untouched
  // conversion is reported as such.
  if (*c.change) test::RunSql(path, c.change);
  // Taken after the change by hand, because only what verify itself does is to be ruled out.
  const auto before = Files(dir.path());
  const std::string cs = SqliteConnectionString(path);

  const CliRun json = RunCli({"verify", "--json", "-c", cs});
  const CliRun text = RunCli({"verify", "-c", cs});
  EXPECT_EQ(Files(dir.path()), before);

  const bool clean = c.missing.empty() && c.extra.empty() && c.different.empty();
  EXPECT_EQ(json.status, clean ? 0 : 1);
  EXPECT_EQ(text.status, json.status);
  const QJsonObject r = Json(json.out);
  EXPECT_EQ(r["ok"].toBool(), clean);
  // Verify counts by the rows of old_notes: 601 where a row was added there, and still 600 where
  // one was deleted from notes.
  EXPECT_EQ(r["compared"].toInteger(), r["old_notes_rows"].toInteger());
  EXPECT_EQ(Ids(r["missing"]), c.missing);
  EXPECT_EQ(Ids(r["extra"]), c.extra);
  EXPECT_EQ(Ids(r["different"]), c.different);
  EXPECT_EQ(r["missing"]["count"].toInteger(), static_cast<qint64>(c.missing.size()));
  EXPECT_EQ(r["extra"]["count"].toInteger(), static_cast<qint64>(c.extra.size()));
  EXPECT_EQ(r["different"]["count"].toInteger(), static_cast<qint64>(c.different.size()));
  EXPECT_EQ(r["not_itemised_rows"].toInteger(), 0);
  // A database without differences is settled in one pass; as soon as there is one, a second pass
  // is made.
  EXPECT_EQ(r["passes"].toInteger(), clean ? 1 : 2);

  // Builds the line of the text report. {17, 18} under "Different" gives "Different: 2 (NoteID 17,
  // 18)", and an empty list gives "Different: 0" without brackets.
  auto line = [](const char* label, const std::vector<std::int64_t>& ids) {
    std::string s = std::string(label) + ": " + std::to_string(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      s += (i == 0 ? " (NoteID " : ", ") + std::to_string(ids[i]);
    }
    return s + (ids.empty() ? "" : ")");
  };
  const std::vector<std::string> lines = Lines(text.out);
  // Contains compares entire lines, so a wrong count or an additional id fails and is not hidden
  // by a matching beginning.
  EXPECT_THAT(lines, ::testing::Contains(line("Missing from notes", c.missing)));
  EXPECT_THAT(lines, ::testing::Contains(line("Extra in notes", c.extra)));
  EXPECT_THAT(lines, ::testing::Contains(line("Different", c.different)));
}

// The changes include ones that are easy to miss: a zero replaced by the letter O, which keeps the
// length, and a NULL body made empty. In the last case one row is deleted and another doubled, so
// notes still has 600 rows and a count alone would show nothing.
INSTANTIATE_TEST_SUITE_P(
    Changes, VerifyTest,
    ::testing::Values(
        VerifyCase{"CleanRun", "", {}, {}, {}},
        VerifyCase{
            "TextAltered", "UPDATE notes SET NoteText = 'changed' WHERE NoteID = 17", {}, {}, {17}},
        VerifyCase{"OneCharacterAltered",
                   "UPDATE notes SET NoteText = replace(NoteText, 'Note 250.', 'Note 25O.') "
                   "WHERE NoteID = 250",
                   {},
                   {},
                   {250}},
        VerifyCase{
            "NullBodyMadeEmpty", "UPDATE notes SET NoteText = '' WHERE NoteID = 4", {}, {}, {4}},
        VerifyCase{"ClassIdAltered",
                   "UPDATE notes SET ClassID = ClassID + 1 WHERE NoteID = 300",
                   {},
                   {},
                   {300}},
        VerifyCase{"Deleted", "DELETE FROM notes WHERE NoteID = 42", {42}, {}, {}},
        VerifyCase{
            "Duplicated", "INSERT INTO notes SELECT * FROM notes WHERE NoteID = 99", {}, {99}, {}},
        VerifyCase{"AddedToTheOriginalDuringTheRun",
                   "INSERT INTO old_notes SELECT 601, ClassID, Time_stamp, NoteText FROM old_notes "
                   "WHERE NoteID = 1",
                   {601},
                   {},
                   {}},
        VerifyCase{"AllAtOnce",
                   "UPDATE notes SET NoteText = 'x' WHERE NoteID IN (17, 18);"
                   "DELETE FROM notes WHERE NoteID = 42;"
                   "INSERT INTO notes SELECT * FROM notes WHERE NoteID = 99;",
                   {42},
                   {99},
                   {17, 18}}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

TEST(Verify, WithoutOldNotesSaysSoAndFails) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  // A database that was never converted has no old_notes, so there is nothing to compare. That
  // must end in an error and not pass as a run without differences.
  MakeDemo(path);
  const CliRun run = RunCli({"verify", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("error: old_notes cannot be read: "));
}

}  // namespace
}  // namespace qel
