// One run at a time on the embedded engine, and what the online cut-over
// refuses to swap: a second run of any kind refuses at once while a first
// one lives, naming it, and changes nothing; a run killed with SIGKILL
// leaves no lock behind; rows whose NoteID the converted table cannot hold
// stop the cut-over with their NoteIDs and are carried once mended; a
// batched copy whose notes changed under it is not swapped; a stop during
// the capture's creation or the cut-over is told as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "capture_objects.h"
#include "cli_process.h"
#include "demo_db.h"
#include "online_waits.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::CliRun;
using test::Lines;
using test::RunCli;
using test::SqliteConnectionString;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

demo::Note Row(std::int64_t i) {
  return {i + 1, i % 5, 40000.0 + static_cast<double>(i),
          demo::Utf16Le("note " + std::to_string(i + 1) + " caf\xc3\xa9")};
}

// A connection of the test's own, straight to the engine.
class Sql {
 public:
  explicit Sql(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_busy_timeout(db_, 30000);
  }
  ~Sql() { sqlite3_close(db_); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;
  void Exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
  }
  // The values of the first column of `select`, each as text.
  std::vector<std::string> Column(const std::string& select) {
    std::vector<std::string> values;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, select.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      values.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return values;
  }
  std::vector<std::string> Objects() {
    return Column(
        "SELECT type || ' ' || name FROM sqlite_master WHERE type IN ('table','trigger') "
        "ORDER BY 1");
  }
  std::string Count(const char* table) {
    return Column(std::string("SELECT COUNT(*) FROM ") + table).at(0);
  }

 private:
  sqlite3* db_ = nullptr;
};

using test::kCapturingObjects;
using test::kConvertedObjects;

// An online run held at its postponed cut-over, the capture running; its end.
CliRun Finish(test::PostponedOnlineRun& run) {
  run.LetCutOver();
  return run.program().Wait(std::chrono::seconds(120));
}

TEST(OneRun, ASecondRunOfAnyKindRefusesAtOnceNamingTheFirst) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, 500, Row);
  test::PostponedOnlineRun first(dir.File("postpone"), SqliteConnectionString(path));
  ASSERT_TRUE(first.waiting());
  const std::string cs = SqliteConnectionString(path);
  const std::vector<std::vector<std::string>> seconds = {
      {"convert", "-c", cs},
      {"convert", "--batch-size", "100", "-c", cs},
      {"convert", "--resume", "-c", cs},
      {"convert", "--online", "-c", cs},
      {"convert", "--online", "--resume", "-c", cs},
  };
  for (const std::vector<std::string>& args : seconds) {
    SCOPED_TRACE(args[1]);
    const auto start = std::chrono::steady_clock::now();
    const CliRun run = RunCli(args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("another run is in progress on this database: convert --online "
                                   "(process " +
                                   std::to_string(first.program().pid()) + ", since "));
    EXPECT_THAT(run.err, HasSubstr("Nothing was changed."));
    EXPECT_EQ(run.out, "");
    // At once: not after a wait on the engine's locks.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(Sql(path).Objects(), kCapturingObjects);
  }
  // check reads only, is not kept out, and names the run.
  const CliRun check = RunCli({"check", "-c", cs});
  EXPECT_EQ(check.status, 1);
  EXPECT_THAT(check.out, HasSubstr("A run is in progress on this database: convert --online "
                                   "(process " +
                                   std::to_string(first.program().pid())));
  EXPECT_THAT(check.out, HasSubstr("State: blocked"));
  const CliRun run = Finish(first);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  Sql sql(path);
  EXPECT_EQ(sql.Objects(), kConvertedObjects);
  EXPECT_EQ(sql.Count("notes"), "500");
  EXPECT_EQ(sql.Column("SELECT COUNT(DISTINCT NoteID) FROM notes").at(0), "500");
}

TEST(OneRun, AnOnlineRunRefusesWhileAPlainConvertCopies) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, 3000, Row);
  const std::string cs = SqliteConnectionString(path);
  test::CliProcess plain({"convert", "--max-rate", "1000", "-c", cs});
  ASSERT_TRUE(plain.ReadOutUntil("Processed 250 notes..."));
  const CliRun second = RunCli({"convert", "--online", "-c", cs});
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_THAT(second.err, HasSubstr("another run is in progress on this database: convert "
                                    "(process " +
                                    std::to_string(plain.pid())));
  const CliRun run = plain.Wait(std::chrono::seconds(120));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  Sql sql(path);
  EXPECT_EQ(sql.Objects(), kConvertedObjects);
  EXPECT_EQ(sql.Count("notes"), "3000");
}

TEST(OneRun, ARunKilledWithSigkillLeavesNoLockBehind) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, 500, Row);
  test::PostponedOnlineRun first(dir.File("postpone"), SqliteConnectionString(path));
  ASSERT_TRUE(first.waiting());
  ::kill(first.program().pid(), SIGKILL);
  EXPECT_EQ(first.program().Wait(std::chrono::seconds(30)).status, 128 + SIGKILL);
  const CliRun run =
      RunCli({"convert", "--online", "--resume", "-c", SqliteConnectionString(path)});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  Sql sql(path);
  EXPECT_EQ(sql.Objects(), kConvertedObjects);
  EXPECT_EQ(sql.Count("notes"), "500");
}

// Writes during a postponed cut-over whose NoteID new_notes cannot hold.
struct OddWrite {
  const char* name;
  const char* write;  // on notes
  const char* mend;   // afterwards, so that every NoteID is whole again
  const char* told;   // in the refusal
};

TEST(OneRun, RowsWhoseNoteIdIsNotWholeStopTheCutOverAndAreCarriedOnceMended) {
  const OddWrite cases[] = {
      {"text", "INSERT INTO notes VALUES ('abc', 1, 2.0, x'41004200')",
       "UPDATE notes SET NoteID = 9001 WHERE NoteID = 'abc'", "'abc'"},
      {"fraction", "INSERT INTO notes VALUES (7.5, 1, 2.0, x'41004200')",
       "UPDATE notes SET NoteID = 9001 WHERE NoteID = 7.5", "7.5"},
      {"beyond 2^63", "INSERT INTO notes VALUES (1e20, 1, 2.0, NULL)",
       "UPDATE notes SET NoteID = 9001 WHERE NoteID = 1e20", "1e+20"},
      {"blob", "INSERT INTO notes VALUES (x'0102', 1, 2.0, NULL)",
       "UPDATE notes SET NoteID = 9001 WHERE typeof(NoteID) = 'blob'", "(2 bytes)"},
      {"null", "INSERT INTO notes VALUES (NULL, 1, 2.0, x'41004200')",
       "UPDATE notes SET NoteID = 9001 WHERE NoteID IS NULL", "1 rows have a NULL NoteID"},
      {"an update away from a whole NoteID", "UPDATE notes SET NoteID = 'x5' WHERE NoteID = 5",
       "UPDATE notes SET NoteID = 5 WHERE NoteID = 'x5'", "'x5'"},
  };
  for (const OddWrite& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(path, 300, Row);
    test::PostponedOnlineRun run(dir.File("postpone"), SqliteConnectionString(path));
    ASSERT_TRUE(run.waiting());
    Sql(path).Exec(c.write);
    const std::string rows = Sql(path).Count("notes");
    const CliRun refused = Finish(run);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_EQ(Lines(refused.out).back(), "Completed Conversion = -1");
    EXPECT_THAT(refused.err, HasSubstr("the cut-over was not made"));
    EXPECT_THAT(refused.err, HasSubstr(c.told));
    {
      Sql sql(path);
      EXPECT_EQ(sql.Objects(), kCapturingObjects);
      EXPECT_EQ(sql.Count("notes"), rows);  // the application's row is still in notes
      sql.Exec(c.mend);
    }
    const CliRun resumed =
        RunCli({"convert", "--online", "--resume", "-c", SqliteConnectionString(path)});
    ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    Sql sql(path);
    EXPECT_EQ(sql.Objects(), kConvertedObjects);
    EXPECT_EQ(sql.Count("notes"), rows);
    EXPECT_EQ(sql.Column("SELECT COUNT(*) FROM notes n JOIN old_notes o USING (NoteID)").at(0),
              rows);
  }
}

TEST(OneRun, ABatchedCopyWhoseNotesChangedIsNotSwapped) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, 2000, Row);
  test::CliProcess program(
      {"convert", "--batch-size", "50", "--max-rate", "1000", "-c", SqliteConnectionString(path)});
  ASSERT_TRUE(program.ReadOutUntil("Processed 250 notes..."));
  // A row already copied: the copy's cursor, ahead of it, does not see it go.
  Sql(path).Exec("DELETE FROM notes WHERE NoteID = 1");
  const CliRun run = program.Wait(std::chrono::seconds(120));
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("new_notes holds 2000 rows where notes holds 1999: notes changed "
                                 "during the copy. Nothing was swapped"));
  EXPECT_EQ(Lines(run.out).back(), "Completed Conversion = -1");
  Sql sql(path);
  EXPECT_EQ(sql.Objects(), (std::vector<std::string>{"table new_notes", "table notes"}));
  EXPECT_EQ(sql.Count("notes"), "1999");
}

TEST(OneRun, AStopWhileTheCaptureWaitsForTheWriteLockChangesNothingAndSaysSo) {
  // Another session holds the write lock for the whole run: the capture can
  // never be created, wherever the stop lands.
  for (const int delay_ms : {0, 100, 400, 1200}) {
    SCOPED_TRACE(delay_ms);
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(path, 200, Row);
    Sql holder(path);
    holder.Exec("PRAGMA journal_mode=WAL");
    holder.Exec("BEGIN IMMEDIATE");
    test::CliProcess program({"convert", "--online", "-c", SqliteConnectionString(path)});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(program.pid(), SIGTERM);
    const CliRun run = program.Wait(std::chrono::seconds(60));
    holder.Exec("ROLLBACK");
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.out << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("capture goes on")));
    EXPECT_EQ(Sql(path).Objects(), (std::vector<std::string>{"table notes"}));
  }
}

// An online run whose cut-over waits for the write lock that another
// session of the test holds, until Release.
class CutOverAtTheLock {
 public:
  CutOverAtTheLock(const TempDir& dir, std::int64_t rows)
      : path_(
            (demo::CreateNotesDatabaseWith(dir.File("notes.db"), rows, Row), dir.File("notes.db"))),
        online_(dir.File("postpone"), SqliteConnectionString(path_), {"--cut-over-timeout", "60"}),
        holder_(path_) {}
  // Whether the run came to wait at its first attempt.
  bool Waiting() {
    if (!online_.waiting()) return false;
    holder_.Exec("BEGIN IMMEDIATE");
    online_.LetCutOver();
    return online_.program().ReadErrUntil("cut-over attempt 1 of 10: waiting",
                                          std::chrono::seconds(60));
  }
  void Release() { holder_.Exec("COMMIT"); }
  test::CliProcess& program() { return online_.program(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  test::PostponedOnlineRun online_;
  Sql holder_;
};

TEST(OneRun, AStopWhileTheCutOverWaitsForItsLockChangesNothing) {
  TempDir dir;
  CutOverAtTheLock online(dir, 300);
  ASSERT_TRUE(online.Waiting());
  ::kill(online.program().pid(), SIGTERM);
  online.Release();
  const CliRun run = online.program().Wait(std::chrono::seconds(60));
  EXPECT_EQ(run.status, 128 + SIGTERM) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("Stopped by SIGTERM: notes is unchanged and the capture goes on"));
  EXPECT_EQ(Sql(online.path()).Objects(), kCapturingObjects);
}

TEST(OneRun, AStopAfterTheCutOverHasItsLockIsToldAndTheCutOverFinishes) {
  // The stop lands while the cut-over, its lock had, renames the tables (a
  // stop there lets it finish, and the run says so); landing sooner (a busy
  // machine), it stops the run as above. The indexes are built before the
  // copy, so the cut-over's renames take a few milliseconds: the stop may
  // also land once the run has ended, converted, with nothing to tell.
  TempDir dir;
  CutOverAtTheLock online(dir, 300000);
  ASSERT_TRUE(online.Waiting());
  online.Release();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ::kill(online.program().pid(), SIGTERM);
  const CliRun run = online.program().Wait(std::chrono::seconds(120));
  if (run.status == 128 + SIGTERM) {
    EXPECT_THAT(run.err, HasSubstr("notes is unchanged and the capture goes on"));
    EXPECT_EQ(Sql(online.path()).Objects(), kCapturingObjects);
    return;
  }
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Lines(run.out).back(), "Completed Conversion = 0");
  if (run.err.find("SIGTERM came") != std::string::npos) {
    EXPECT_THAT(run.err,
                HasSubstr("SIGTERM came during the cut-over; the cut-over was let finish"));
  }
  EXPECT_EQ(Sql(online.path()).Objects(), kConvertedObjects);
}

TEST(OneRun, ADatabaseFileReplacedDuringTheRunIsToldAsSuch) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, 300, Row);
  test::PostponedOnlineRun run(dir.File("postpone"), SqliteConnectionString(path));
  ASSERT_TRUE(run.waiting());
  // Another file renamed over the path: the run's writes would go nowhere.
  demo::CreateNotesDatabaseWith(dir.File("other.db"), 10, Row);
  std::filesystem::rename(dir.File("other.db"), path);
  const CliRun failed = Finish(run);
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_THAT(failed.err, HasSubstr("was replaced during the run"));
  EXPECT_THAT(failed.err, Not(HasSubstr("capture goes on")));
  EXPECT_THAT(failed.err, Not(HasSubstr("the write lock was not had")));
  EXPECT_EQ(Sql(path).Objects(), std::vector<std::string>{"table notes"});
}

TEST(OneRun, ATableOfTheChangeTablesNameThatIsNotOursIsNeverTakenForACapture) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, 100, Row);
  Sql(path).Exec("CREATE TABLE qel_notes_changes (Id INTEGER, Remark TEXT)");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"convert", "--online"}, {"convert", "--online", "--resume"}}) {
    SCOPED_TRACE(args.back());
    std::vector<std::string> full = args;
    full.insert(full.end(), {"-c", SqliteConnectionString(path)});
    const CliRun run = RunCli(full);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("a table named qel_notes_changes is there that is not the "
                                   "change table of an online run (its columns: Id, Remark)"));
    EXPECT_EQ(Sql(path).Objects(),
              (std::vector<std::string>{"table notes", "table qel_notes_changes"}));
  }
  // A plain resume has nothing of an online run to take up: it converts.
  const CliRun run = RunCli({"convert", "--resume", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Sql(path).Objects(), (std::vector<std::string>{"table notes", "table old_notes",
                                                           "table qel_notes_changes"}));
}

TEST(OneRun, APlainConvertWhoseNotesChangedUnderItEndsWithAStatusOfItsOwn) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, 2000, Row);
  test::CliProcess program({"convert", "--max-rate", "1000", "-c", SqliteConnectionString(path)});
  ASSERT_TRUE(program.ReadOutUntil("Processed 250 notes..."));
  Sql(path).Exec("DELETE FROM notes WHERE NoteID = 1");  // a row already copied
  const CliRun run = program.Wait(std::chrono::seconds(120));
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_EQ(Lines(run.out).back(), "Completed Conversion = 0");
  EXPECT_THAT(run.err, HasSubstr("convert: notes changed during the copy: old_notes, the table "
                                 "as the applications left it, holds 1999 rows and the "
                                 "converted notes 2000."));
  Sql sql(path);
  EXPECT_EQ(sql.Objects(), kConvertedObjects);
  // verify names the row and the next step.
  const CliRun verify = RunCli({"verify", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(verify.status, 1);
  EXPECT_THAT(verify.out, HasSubstr("Extra in notes: 1 (NoteID 1)"));
  EXPECT_THAT(verify.out, HasSubstr("Next: rows missing from notes or different there are"));
  // Unchanged beside no writer: the status of a plain run.
  TempDir quiet_dir;
  const std::string other = quiet_dir.File("notes.db");
  demo::CreateNotesDatabaseWith(other, 300, Row);
  EXPECT_EQ(RunCli({"convert", "-c", SqliteConnectionString(other)}).status, 0);
}

TEST(OneRun, AnOnlineRunSaysWhatTheNewNotesWillNotHaveAsAPlainConvertDoes) {
  std::vector<std::string> told[2];
  const std::vector<std::vector<std::string>> runs = {{"convert"}, {"convert", "--online"}};
  for (int i = 0; i < 2; ++i) {
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(path, 50, Row);
    Sql(path).Exec("CREATE INDEX ix_extra ON notes (ClassID, Time_stamp)");
    std::vector<std::string> args = runs[i];
    args.insert(args.end(), {"-c", SqliteConnectionString(path)});
    const CliRun run = RunCli(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const std::string& line : Lines(run.err)) {
      if (line.rfind("warning: ", 0) == 0) told[i].push_back(line);
    }
  }
  EXPECT_THAT(told[0], ::testing::Contains(HasSubstr("ix_extra")));
  EXPECT_EQ(told[1], told[0]);
}

}  // namespace
}  // namespace qel
