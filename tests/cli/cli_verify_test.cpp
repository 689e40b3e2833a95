// verify on the embedded engine against tables made by hand: a notes that is
// not a converted table, old_notes with a column that takes the place of the
// engine's row key, values the engine keeps in another form than their
// copies; and the database text that check and verify print, escaped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonObject>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli_json.h"
#include "cli_process.h"
#include "demo_db.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::CliRun;
using test::Files;
using test::Json;
using test::RunCli;
using test::SqliteConnectionString;
using test::TempDir;
using ::testing::HasSubstr;

std::vector<std::int64_t> Ids(const QJsonValue& kind) {
  std::vector<std::int64_t> out;
  for (const QJsonValue& x : kind.toObject()["first_note_ids"].toArray()) {
    out.push_back(x.toInteger());
  }
  return out;
}

// The converted table as the conversion creates it.
const std::string kNotes =
    "CREATE TABLE notes(NoteID INT NOT NULL, ClassID INT NOT NULL, Time_stamp FLOAT(53) NOT "
    "NULL, NoteText NTEXT);";
// Three bodies: 'a', 'b', 'c' as UTF-16LE bytes, and their texts.
const std::string kOldRows = "(1, 1, 1.5, X'6100'), (2, 1, 1.5, X'6200'), (3, 1, 1.5, X'6300')";
const std::string kNewRows = "(1, 1, 1.5, 'a'), (2, 1, 1.5, 'b'), (3, 1, 1.5, 'c')";

struct Case {
  const char* name;
  std::string sql;    // makes the database
  bool convert;       // then the program's convert runs on it
  std::string after;  // SQL run after the conversion
  bool converted;     // notes is a table with wide text
  const char* kind;   // notes_kind
  std::vector<std::int64_t> missing, extra, different;
};

TEST(Verify, FindsWhatIsNotACopyAndOnlyThat) {
  const Case cases[] = {
      {"a correct copy of a table with a column named rowid",
       "CREATE TABLE old_notes(NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText IMAGE, rowid "
       "INT); INSERT INTO old_notes VALUES (1, 1, 1.5, X'6100', 2), (2, 1, 1.5, X'6200', 1), "
       "(3, 1, 1.5, X'6300', NULL);" +
           kNotes + "INSERT INTO notes VALUES " + kNewRows,
       false,
       "",
       true,
       "table",
       {},
       {},
       {}},
      {"the copy that reading by a column named rowid makes",
       "CREATE TABLE old_notes(NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText IMAGE, rowid "
       "INT); INSERT INTO old_notes VALUES (1, 1, 1.5, X'6100', 2), (2, 1, 1.5, X'6200', 1), "
       "(3, 1, 1.5, X'6300', NULL);" +
           kNotes + "INSERT INTO notes VALUES (1, 1, 1.5, 'b'), (2, 1, 1.5, 'a')",
       false,
       "",
       true,
       "table",
       {3},
       {},
       {1, 2}},
      {"a correct copy of a table with a text column named rowid",
       "CREATE TABLE old_notes(NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText IMAGE, rowid "
       "TEXT); INSERT INTO old_notes VALUES (1, 1, 1.5, X'6100', 'x'), (2, 1, 1.5, X'6200', 'y'), "
       "(3, 1, 1.5, X'6300', 'z');" +
           kNotes + "INSERT INTO notes VALUES " + kNewRows,
       false,
       "",
       true,
       "table",
       {},
       {},
       {}},
      {"a correct copy of a table with rowid, oid and _rowid_ all declared",
       "CREATE TABLE old_notes(NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText IMAGE, rowid "
       "INT, oid INT, _rowid_ INT); INSERT INTO old_notes VALUES (1, 1, 1.5, X'6100', 3, 3, 3), "
       "(2, 1, 1.5, X'6200', 1, 1, 1), (3, 1, 1.5, X'6300', 2, 2, 2);" +
           kNotes + "INSERT INTO notes VALUES " + kNewRows,
       false,
       "",
       true,
       "table",
       {},
       {},
       {}},
      {"a correct copy of a table without rowid",
       "CREATE TABLE old_notes(NoteID INT PRIMARY KEY, ClassID INT, Time_stamp FLOAT, NoteText "
       "IMAGE) WITHOUT ROWID; INSERT INTO old_notes VALUES " +
           kOldRows + ";" + kNotes + "INSERT INTO notes VALUES " + kNewRows,
       false,
       "",
       true,
       "table",
       {},
       {},
       {}},
      {"notes still IMAGE with the bytes of old_notes",
       "CREATE TABLE old_notes(NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText IMAGE);"
       "INSERT INTO old_notes VALUES " +
           kOldRows +
           "; CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText IMAGE);"
           "INSERT INTO notes SELECT * FROM old_notes",
       false,
       "",
       false,
       "table",
       {},
       {},
       {}},
      {"a view named notes over old_notes",
       "CREATE TABLE old_notes(NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText IMAGE);"
       "INSERT INTO old_notes VALUES " +
           kOldRows + "; CREATE VIEW notes AS SELECT * FROM old_notes",
       false,
       "",
       false,
       "view",
       {},
       {},
       {}},
      {"a view named notes over a converted copy",
       "CREATE TABLE old_notes(NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText IMAGE);"
       "INSERT INTO old_notes VALUES " +
           kOldRows +
           "; CREATE TABLE copy(NoteID INT NOT NULL, ClassID INT NOT NULL, Time_stamp FLOAT(53) "
           "NOT NULL, NoteText NTEXT); INSERT INTO copy VALUES " +
           kNewRows + "; CREATE VIEW notes AS SELECT * FROM copy",
       false,
       "",
       false,
       "view",
       {},
       {},
       {}},
      {"a NoteText of narrow text",
       "CREATE TABLE old_notes(NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText IMAGE);"
       "INSERT INTO old_notes VALUES " +
           kOldRows +
           "; CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText TEXT);"
           "INSERT INTO notes VALUES " +
           kNewRows,
       false,
       "",
       false,
       "table",
       {},
       {},
       {}},
      {"a DATETIME Time_stamp holding whole numbers, converted",
       "CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp DATETIME, NoteText IMAGE);"
       "INSERT INTO notes VALUES (1, 1, 5, X'6100'), (2, 1, '7', X'6200'), (3, 1, 2.5, NULL)",
       true,
       "",
       true,
       "table",
       {},
       {},
       {}},
      {"a TEXT Time_stamp holding decimal text, converted",
       "CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp TEXT, NoteText IMAGE);"
       "INSERT INTO notes VALUES (1, 1, '7.25', X'6100'), (2, 1, '8', X'6200')",
       true,
       "",
       true,
       "table",
       {},
       {},
       {}},
      {"a DATETIME Time_stamp changed after the conversion",
       "CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp DATETIME, NoteText IMAGE);"
       "INSERT INTO notes VALUES (1, 1, 5, X'6100'), (2, 1, 6, X'6200')",
       true,
       "UPDATE notes SET Time_stamp = 5.5 WHERE NoteID = 1",
       true,
       "table",
       {},
       {},
       {1}},
      {"a whole number that a FLOAT cannot hold exactly",
       "CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp DATETIME, NoteText IMAGE);"
       "INSERT INTO notes VALUES (1, 1, 9007199254740993, X'6100'), (2, 1, 6, X'6200')",
       true,
       "",
       true,
       "table",
       {},
       {},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("notes.db");
    test::RunSql(path, c.sql);
    const std::string cs = SqliteConnectionString(path);
    if (c.convert) {
      const CliRun convert = RunCli({"convert", "-c", cs});
      ASSERT_EQ(convert.status, 0) << convert.out << convert.err;
    }
    if (!c.after.empty()) test::RunSql(path, c.after);
    const auto before = Files(dir.path());
    const CliRun json = RunCli({"verify", "--json", "-c", cs});
    const CliRun text = RunCli({"verify", "-c", cs});
    EXPECT_EQ(Files(dir.path()), before);

    const bool clean = c.converted && c.missing.empty() && c.extra.empty() && c.different.empty();
    EXPECT_EQ(json.status, clean ? 0 : 1) << json.out << json.err;
    EXPECT_EQ(text.status, json.status) << text.out;
    const QJsonObject r = Json(json.out);
    EXPECT_EQ(r["ok"].toBool(), clean);
    EXPECT_EQ(r["notes_converted"].toBool(), c.converted);
    EXPECT_EQ(r["notes_kind"].toString().toStdString(), c.kind);
    EXPECT_EQ(Ids(r["missing"]), c.missing);
    EXPECT_EQ(Ids(r["extra"]), c.extra);
    EXPECT_EQ(Ids(r["different"]), c.different);
    EXPECT_THAT(text.out, HasSubstr(clean ? "No difference" : "notes differs from old_notes."));
    if (!c.converted) {
      EXPECT_THAT(text.out, HasSubstr(std::string(c.kind) == "view"
                                          ? "notes is a view, not a table"
                                          : "not wide text: notes is not converted"));
    }
  }
}

// Bytes of `out` that a terminal would act on: C0 controls, DEL, C1 controls
// (as UTF-8, and as single bytes), and bytes of malformed UTF-8.
std::string RawControls(const std::string& out) {
  std::string found;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f || (c >= 0x80 && c < 0xc2) || c >= 0xf5) {
      found += std::to_string(c) + " at " + std::to_string(i) + "; ";
    }
    if (c == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xa0) {
      found += "C1 at " + std::to_string(i) + "; ";
    }
  }
  return found;
}

// The peak resident memory (KiB) of `verify -c connection`, or -1: run by
// the peak_rss helper, whose figure is that of the program alone. Under the
// address sanitizer, freed memory is held back for a while (its
// quarantine) and would count as the program's: none is held.
long VerifyPeakKib(const std::string& connection, const std::string& figure_file) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = std::string(asan ? std::string(asan) + ":" : "") +
                                   "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
    execl(QEL_PEAK_RSS, QEL_PEAK_RSS, figure_file.c_str(), QEL_CLI_PROGRAM, "verify", "-c",
          connection.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  long kib = -1;
  std::ifstream(figure_file) >> kib;
  return kib;
}

// verify reads both tables in pieces of a bounded size: its peak memory does
// not grow with the table. Ten times the rows (20,000 and 200,000 of 200
// bytes, 4 and 40 MB of bodies) leave the peak of the program within a
// quarter of what it was; a verify that held the rows would need 36 MB
// more.
TEST(Verify, PeakMemoryDoesNotGrowWithTheTable) {
  long peak_kib[2] = {0, 0};
  const std::int64_t sizes[2] = {20'000, 200'000};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(std::to_string(sizes[i]) + " rows");
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(path, sizes[i], [](std::int64_t n) {
      std::string text = "note " + std::to_string(n) + " ";
      text.resize(100, static_cast<char>('a' + n % 26));
      return demo::Note{n + 1, n % 5, 40000.0 + static_cast<double>(n), demo::Utf16Le(text)};
    });
    ASSERT_EQ(RunCli({"convert", "-c", SqliteConnectionString(path)}).status, 0);
    peak_kib[i] = VerifyPeakKib(SqliteConnectionString(path), dir.File("peak.txt"));
    ASSERT_GT(peak_kib[i], 0) << "verify failed";
  }
  std::printf("[ verify ] peak resident memory: %ld KiB at 20,000 rows, %ld KiB at 200,000\n",
              peak_kib[0], peak_kib[1]);
  EXPECT_LT(peak_kib[1], peak_kib[0] * 5 / 4);
}

// NoteIDs held as text, with a title-setting sequence, a screen clearing in
// C1 form, and malformed UTF-8 in them.
const std::string kHostileIds =
    "(char(27) || ']0;pwned' || char(7)), (char(155) || '2J' || char(13)), "
    "(CAST(X'ff1b5b3162c0af' AS TEXT))";

TEST(Reports, PrintDatabaseTextWithItsControlsEscaped) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  // check: the ids in the rows it would refuse (NULL Time_stamp) and the
  // bodies of odd length it names.
  test::RunSql(path,
               "CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText IMAGE);"
               "CREATE TABLE ids(i); INSERT INTO ids VALUES " +
                   kHostileIds +
                   "; INSERT INTO notes SELECT i, 1, NULL, X'616263' FROM ids;"
                   "DROP TABLE ids");
  const std::string cs = SqliteConnectionString(path);
  const CliRun check = RunCli({"check", "-c", cs});
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_EQ(RawControls(check.out), "") << check.out;
  EXPECT_THAT(check.out, HasSubstr("'\\x1b]0;pwned\\x07'"));
  EXPECT_THAT(check.out, HasSubstr("'\\u009b2J\\x0d'"));
  EXPECT_THAT(check.out, HasSubstr("'\\xff\\x1b[1b\\xc0\\xaf'"));

  // verify: the same ids, missing from notes.
  TempDir dir2;
  const std::string path2 = dir2.File("notes.db");
  test::RunSql(path2,
               "CREATE TABLE old_notes(NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText IMAGE);"
               "CREATE TABLE ids(i); INSERT INTO ids VALUES " +
                   kHostileIds +
                   "; INSERT INTO old_notes SELECT i, 1, 1.5, X'6100' FROM ids;"
                   "DROP TABLE ids;" +
                   kNotes);
  const CliRun verify = RunCli({"verify", "-c", SqliteConnectionString(path2)});
  EXPECT_EQ(verify.status, 1) << verify.out;
  EXPECT_EQ(RawControls(verify.out), "") << verify.out;
  EXPECT_THAT(verify.out, HasSubstr("Missing from notes: 3 (NoteID "));
  EXPECT_THAT(verify.out, HasSubstr("'\\x1b]0;pwned\\x07'"));
  EXPECT_THAT(verify.out, HasSubstr("'\\u009b2J\\x0d'"));
  EXPECT_THAT(verify.out, HasSubstr("'\\xff\\x1b[1b\\xc0\\xaf'"));

  // An error that quotes the engine's catalog, which holds the name of a
  // table: escaped too, in check and in verify.
  TempDir dir3;
  const std::string path3 = dir3.File("notes.db");
  test::RunSql(path3,
               "CREATE TABLE notes(NoteID INT); PRAGMA writable_schema = ON;"
               "INSERT INTO sqlite_master VALUES ('table', 'x' || char(27) || '[2J', 'x' || "
               "char(27) || '[2J', 0, 'not a statement');");
  for (const char* command : {"check", "verify"}) {
    SCOPED_TRACE(command);
    const CliRun failed = RunCli({command, "-c", SqliteConnectionString(path3)});
    EXPECT_NE(failed.status, 0);
    EXPECT_THAT(failed.out + failed.err, HasSubstr("x\\x1b[2J"));
    EXPECT_EQ(RawControls(failed.out + failed.err), "") << failed.out << failed.err;
  }
}

}  // namespace
}  // namespace qel
