// The password of the connection string stays masked in every error that
// the program shows, whichever statement failed: on the embedded engine,
// which ignores a Password, with objects named like the password in other
// cases, so that the engine's own texts hold it.
#include "password_mask.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli_process.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::CliRun;
using test::ExpectMasked;
using test::RunCli;
using test::RunSql;
using test::RunToFiles;
using test::TempDir;

constexpr const char* kPassword = "Zq9Secret77";

// notes a view whose reading fails naming the password twice, in two other
// cases: the catalog read, check's read and the copy's read fail.
const char* const kUnreadableNotes =
    "CREATE TABLE t(a);"
    "CREATE VIEW notes AS SELECT zq9secret77.ZQ9SECRET77 AS NoteText FROM t AS zq9secret77;";
// The same with the password as typed, twice.
const char* const kUnreadableNotesAsTyped =
    "CREATE TABLE t(a);"
    "CREATE VIEW notes AS SELECT Zq9Secret77.Zq9Secret77 AS NoteText FROM t AS Zq9Secret77;";
// A converted notes and an old_notes whose reading fails: verify's read.
const char* const kUnreadableOldNotes =
    "CREATE TABLE notes(NoteID INTEGER, ClassID INTEGER, Time_stamp FLOAT, NoteText NTEXT);"
    "INSERT INTO notes VALUES (1, 1, 1.5, 'a');"
    "CREATE TABLE t(a);"
    "CREATE VIEW old_notes AS SELECT zq9secret77.ZQ9SECRET77 AS NoteText FROM t AS "
    "zq9secret77;";
// A notes that copies, and a view named like the password that no longer
// reads: the engine refuses the rename after the copy, naming the view.
const char* const kRenameRefused =
    "CREATE TABLE notes(NoteID INTEGER, ClassID INTEGER, Time_stamp FLOAT, NoteText IMAGE);"
    "INSERT INTO notes VALUES (1, 1, 1.5, X'6100'), (2, 1, 2.5, X'6200');"
    "CREATE TABLE gone(a);"
    "CREATE VIEW ZQ9SECRET77 AS SELECT a FROM gone;"
    "DROP TABLE gone;";

struct Case {
  const char* name;
  const char* fixture;
  const char* password;  // as the connection string gives it
  std::vector<std::string> args;
  bool to_files = false;  // standard output and error to files, not pipes
};

TEST(PasswordMask, EveryCommandMasksThePasswordInTheErrorsOfItsStatements) {
  const std::string pw = kPassword;
  const Case cases[] = {
      {"convert", kUnreadableNotes, "Password=", {"convert"}},
      {"convert --resume", kUnreadableNotes, "PWD=", {"convert", "--resume"}},
      {"convert --online", kUnreadableNotes, "Password=", {"convert", "--online"}},
      {"convert --batch-size", kUnreadableNotes, "Password=", {"convert", "--batch-size", "10"}},
      {"convert --timestamps", kUnreadableNotes, "Password=", {"convert", "--timestamps"}, true},
      {"check", kUnreadableNotes, "Password=", {"check"}},
      {"check --json", kUnreadableNotes, "pwd=", {"check", "--json"}},
      {"check --timestamps", kUnreadableNotes, "Password=", {"check", "--timestamps"}, true},
      {"check, as typed", kUnreadableNotesAsTyped, "Password=", {"check"}},
      {"convert, as typed", kUnreadableNotesAsTyped, "Password=", {"convert"}},
      {"verify", kUnreadableOldNotes, "Password=", {"verify"}},
      {"verify --json", kUnreadableOldNotes, "Password=", {"verify", "--json"}},
      {"verify --timestamps", kUnreadableOldNotes, "PWD=", {"verify", "--timestamps"}, true},
      {"rename refused", kRenameRefused, "Password=", {"convert"}},
      {"rename refused, batched", kRenameRefused, "Password=", {"convert", "--batch-size", "1"}},
      {"rename refused, resumed", kRenameRefused, "Password=", {"convert", "--resume"}},
      {"rename refused, online", kRenameRefused, "Password=", {"convert", "--online"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = dir.File("notes.db");
    RunSql(db, c.fixture);
    const std::string file = dir.File("connection.txt");
    { std::ofstream(file) << test::SqliteConnectionString(db) << ";" << c.password << pw << "\n"; }
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--connection-file", file});
    const CliRun run = c.to_files ? RunToFiles(args, dir) : RunCli(args);
    EXPECT_NE(run.status, 0) << run.out << run.err;
    ExpectMasked(run, pw);
  }
}

}  // namespace
}  // namespace qel
