// convert --online on the embedded engine while another process (the
// writer) inserts, updates and deletes rows of notes at a steady rate and
// keeps its own record of what each row must hold: afterwards notes holds
// exactly that record, also after kills at random moments and
// --online --resume; the writer is never refused; a cut-over that cannot
// have the write lock in time gives up without harm and a later attempt
// succeeds; --postpone-cut-over holds the swap off; a capture that lost a
// trigger is never cut over; a NoteID that does not name each row is
// refused with nothing changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "capture_objects.h"
#include "cli_process.h"
#include "demo_db.h"
#include "online_record.h"
#include "online_waits.h"
#include "support/test_support.h"
#include "writer_process.h"

namespace qel {
namespace {

using test::CliRun;
using test::Lines;
using test::RunCli;
using test::SqliteConnectionString;
using test::TempDir;
using ::testing::HasSubstr;

constexpr std::int64_t kRows = 20000;
constexpr int kRate = 300;  // writes a second
// The longest a single write of the writer may wait during the copy and
// the catch-up: generous for a busy machine, far below what a converter
// that keeps the write lock to itself makes writers wait there.
constexpr double kLongestCopyWaitMs = 3000;

using Record = test::WriterRecord;

using Writer = test::WriterProcess;

// notes read as the writer records rows once it is converted: a text as the
// hex of its UTF-16LE form, bytes marked.
class Sql : public test::NotesDb {
 public:
  using NotesDb::NotesDb;
  std::map<std::int64_t, std::string> Notes() { return NotesDb::Notes("", "bytes:"); }
};

std::string Cs(const std::string& path) { return SqliteConnectionString(path); }

using test::kCapturingObjects;
using test::kConvertedObjects;

// After a run: the writer goes on until its writes reach the converted
// table, then stops; notes must hold its record row for row.
Record ExpectNotesHoldTheRecord(const std::string& path, Writer& writer) {
  Sql sql(path);
  const std::int64_t max_id = sql.MaxId();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sql.MaxId() <= max_id && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Record rec = writer.Stop();
  EXPECT_EQ(rec.refused, 0);
  EXPECT_GT(rec.writes, 0);
  EXPECT_GT(rec.converted, 0);  // writes after the cut-over
  EXPECT_EQ(sql.Objects(), kConvertedObjects);
  test::ExpectSameRows(sql.Notes(), rec.rows);
  return rec;
}

// The writer at its rate; the copy and the catch-up in transactions of the
// default size or of --batch-size 50; with --keep-schema on a notes with a
// column beyond the four (which the writer's rows take by its default) and
// an index of its own, both kept. No write of the writer waits long
// during the copy and the catch-up. (A writer at 1,000 writes a second on a
// machine whose every core is busy can starve the conversion in turn: that
// is measured by the benchmark, not asserted here.)
TEST(Online, NotesHoldsWhatTheWriterWroteDuringTheRun) {
  struct RunCase {
    unsigned seed;
    std::int64_t rows;
    int rate;
    std::vector<std::string> options;
    std::string before = "";  // run on the database before the writer starts
  };
  const RunCase cases[] = {
      {1, kRows, kRate, {}},
      {2, kRows, kRate, {"--batch-size", "50"}},
      {3,
       kRows,
       kRate,
       {"--keep-schema", "--batch-size", "50"},
       "ALTER TABLE notes ADD Title TEXT NOT NULL DEFAULT 'w';"
       "CREATE INDEX ix_class_time ON notes(ClassID, Time_stamp);"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed) + ", " + std::to_string(c.rate) + " writes/s");
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(path, c.rows, test::WriterRow);
    if (!c.before.empty()) test::RunSql(path, c.before);
    Writer writer(dir, path, c.seed, c.rate);
    std::vector<std::string> args = {"convert", "--online", "-c", Cs(path)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const CliRun run = RunCli(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Lines(run.out).front(), "Starting Conversion");
    EXPECT_EQ(Lines(run.out).back(), "Completed Conversion = 0");
    EXPECT_THAT(run.err, HasSubstr("writers were held for"));
    const Record rec = ExpectNotesHoldTheRecord(path, writer);
    EXPECT_GE(rec.copy_wait_ms, 0);
    EXPECT_LT(rec.copy_wait_ms, kLongestCopyWaitMs);
    if (!c.before.empty()) {
      EXPECT_EQ(test::Inspect(path).Column("notes", "Title"),
                std::vector<db::Value>(test::Inspect(path).Count("notes"), db::Value::Text("w")));
      const std::vector<std::string> indexes = test::Inspect(path).Indexes("notes");
      EXPECT_NE(std::find(indexes.begin(), indexes.end(), "ix_class_time"), indexes.end());
    }
  }
}

TEST(Online, AfterAKillAtAnyMomentTheResumeEndsTheSame) {
  struct KillCase {
    unsigned seed;
    bool at_cut_over;        // the moment the cut-over asks for the lock, else at random
    const char* batch_size;  // of the run and of the resume, or none
  };
  const KillCase cases[] = {{11, false, nullptr}, {12, false, nullptr}, {13, false, "50"},
                            {14, false, nullptr}, {15, false, "7"},     {16, false, "300"},
                            {17, true, nullptr},  {18, true, "50"},     {19, true, nullptr}};
  for (const KillCase& c : cases) {
    std::mt19937 random(c.seed);
    // A moment of the copy, told by the program's own lines: at its start or
    // once it has stored a multiple of 250 rows.
    const std::int64_t kill_after_rows =
        std::uniform_int_distribution<std::int64_t>(0, kRows / 250 - 1)(random) * 250;
    const std::string moment = kill_after_rows == 0
                                   ? std::string("Starting Conversion\n")
                                   : "Processed " + std::to_string(kill_after_rows) + " notes...\n";
    SCOPED_TRACE("seed " + std::to_string(c.seed) +
                 (c.at_cut_over ? ", kill at the cut-over"
                                : ", kill after " + std::to_string(kill_after_rows) + " rows") +
                 (c.batch_size ? std::string(", --batch-size ") + c.batch_size : ""));
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(path, kRows, test::WriterRow);
    Writer writer(dir, path, c.seed, kRate);
    {
      std::vector<std::string> args = {"convert", "--online", "-c", Cs(path)};
      if (c.batch_size) args.insert(args.end(), {"--batch-size", c.batch_size});
      test::CliProcess program(args);
      if (c.at_cut_over) {
        EXPECT_TRUE(program.ReadErrUntil("cut-over attempt 1", std::chrono::seconds(120)));
      } else {
        EXPECT_TRUE(program.ReadOutUntil(moment));
      }
      kill(program.pid(), SIGKILL);
      const CliRun killed = program.Wait();
      // Where the kill landed: the last of the program's lines before it
      // (the cut-over's are on standard error).
      const std::vector<std::string> lines = Lines(c.at_cut_over ? killed.err : killed.out);
      std::printf("[ online ] seed %u: the kill landed after \"%s\"\n", c.seed,
                  lines.empty() ? "" : lines.back().c_str());
      EXPECT_EQ(killed.status, 128 + SIGKILL);
      if (!c.at_cut_over) {
        // In the copy: neither the cut-over nor the end had come.
        EXPECT_THAT(killed.out, ::testing::Not(HasSubstr("Completed Conversion")));
        EXPECT_THAT(killed.err, ::testing::Not(HasSubstr("cut-over")));
      }
    }
    std::vector<std::string> args = {"convert", "--online", "--resume", "-c", Cs(path)};
    if (c.batch_size) args.insert(args.end(), {"--batch-size", c.batch_size});
    const CliRun resume = RunCli(args);
    ASSERT_EQ(resume.status, 0) << resume.out << resume.err;
    EXPECT_THAT(Lines(resume.out).back(),
                ::testing::AnyOf("Completed Conversion = 0", "Completed Conversion = 1"));
    ExpectNotesHoldTheRecord(path, writer);
  }
}

TEST(Online, ACutOverThatWaitsTooLongGivesUpAndALaterAttemptSucceeds) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  const std::string postpone = dir.File("postpone");
  demo::CreateNotesDatabaseWith(path, 2000, test::WriterRow);
  test::PostponedOnlineRun online(postpone, Cs(path), {"--cut-over-timeout", "0.5"});
  ASSERT_TRUE(online.waiting());
  test::CliProcess& program = online.program();
  Sql holder(path);
  holder.Exec("BEGIN IMMEDIATE");
  holder.Exec(
      "INSERT INTO notes (NoteID, ClassID, Time_stamp, NoteText) VALUES (777777, 1, 2, "
      "x'41004200')");
  online.LetCutOver();
  ASSERT_TRUE(program.ReadErrUntil("cut-over attempt 1: the write lock was not had",
                                   std::chrono::seconds(120)));
  EXPECT_THAT(Sql(path).Objects(), ::testing::Contains("table new_notes"));
  holder.Exec("COMMIT");
  const CliRun run = program.Wait(std::chrono::seconds(120));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("cut-over attempt 2 of 10"));
  EXPECT_EQ(Lines(run.out).back(), "Completed Conversion = 0");
  Sql sql(path);
  EXPECT_EQ(sql.Objects(), kConvertedObjects);
  EXPECT_EQ(sql.Notes()[777777], "1 2 41004200");  // the other session's row, as text
  EXPECT_EQ(sql.Notes().size(), 2001u);
}

TEST(Online, NothingIsSwappedWhileThePostponeFileExists) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  const std::string postpone = dir.File("postpone");
  demo::CreateNotesDatabaseWith(path, 2000, test::WriterRow);
  Writer writer(dir, path, 5, kRate);
  test::PostponedOnlineRun online(postpone, Cs(path));
  ASSERT_TRUE(online.waiting());
  test::CliProcess& program = online.program();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Sql(path).Objects(), kCapturingObjects);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  online.LetCutOver();
  const CliRun run = program.Wait(std::chrono::seconds(60));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ExpectNotesHoldTheRecord(path, writer);
}

TEST(Online, ACaptureThatLostATriggerIsNeverCutOver) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  const std::string postpone = dir.File("postpone");
  demo::CreateNotesDatabaseWith(path, 2000, test::WriterRow);
  test::PostponedOnlineRun online(postpone, Cs(path));
  ASSERT_TRUE(online.waiting());
  test::CliProcess& program = online.program();
  Sql(path).Exec("DROP TRIGGER qel_notes_changes_update");
  online.LetCutOver();
  const CliRun run = program.Wait(std::chrono::seconds(60));
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("qel_notes_changes_update"));
  const std::vector<std::string> left = {
      "table new_notes", "table notes", "table qel_notes_changes",
      "trigger qel_notes_changes_delete", "trigger qel_notes_changes_insert"};
  EXPECT_EQ(Sql(path).Objects(), left);
}

TEST(Online, CheckTellsAnOnlineRunCutShortAndOnlyTheOnlineResumeTakesItUp) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  const std::string postpone = dir.File("postpone");
  demo::CreateNotesDatabaseWith(path, 2000, test::WriterRow);
  {
    test::PostponedOnlineRun online(postpone, Cs(path));
    ASSERT_TRUE(online.waiting());
    test::CliProcess& program = online.program();
    kill(program.pid(), SIGKILL);
    program.Wait();
  }
  Sql(path).Exec("UPDATE notes SET ClassID = 99 WHERE NoteID = 7");
  const std::vector<std::string> capturing = Sql(path).Objects();
  const CliRun check = RunCli({"check", "-c", Cs(path)});
  EXPECT_EQ(check.status, 1);
  EXPECT_THAT(check.out, HasSubstr("An online conversion is under way or was cut short"));
  EXPECT_THAT(check.out, HasSubstr("convert --online --resume goes on with it"));
  EXPECT_THAT(check.out, HasSubstr("    DROP TRIGGER qel_notes_changes_insert\n"
                                   "    DROP TRIGGER qel_notes_changes_update\n"
                                   "    DROP TRIGGER qel_notes_changes_delete\n"
                                   "    DROP TABLE qel_notes_changes\n"
                                   "    DROP TABLE new_notes\n"));
  EXPECT_THAT(check.out, HasSubstr("State: online_cut_short"));
  EXPECT_EQ(Sql(path).Objects(), kCapturingObjects);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"convert", "--resume", "-c", Cs(path)},
        std::vector<std::string>{"convert", "--online", "-c", Cs(path)}}) {
    const CliRun refused = RunCli(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("convert --online --resume goes on with it"));
    EXPECT_EQ(Sql(path).Objects(), kCapturingObjects);
  }
  const CliRun resume = RunCli({"convert", "--online", "--resume", "-c", Cs(path)});
  ASSERT_EQ(resume.status, 0) << resume.out << resume.err;
  EXPECT_EQ(Sql(path).Objects(), kConvertedObjects);
  EXPECT_THAT(Sql(path).Notes()[7], ::testing::StartsWith("99 "));  // the change made meanwhile
}

TEST(Online, WhereThereIsNothingToConvertItDoesWhatAPlainConvertDoes) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, 100, test::WriterRow);
  ASSERT_EQ(RunCli({"convert", "-c", Cs(path)}).status, 0);
  const std::string no_notes = dir.File("no_notes.db");
  Sql(no_notes).Exec("CREATE TABLE other (x INT)");
  for (const std::string& db : {path, no_notes}) {
    SCOPED_TRACE(db);
    const CliRun plain = RunCli({"convert", "-c", Cs(db)});
    const auto before = Sql(db).Objects();
    const CliRun online = RunCli({"convert", "--online", "-c", Cs(db)});
    EXPECT_EQ(online.status, plain.status);
    EXPECT_EQ(online.out, plain.out);
    EXPECT_EQ(online.err, plain.err);
    EXPECT_EQ(Sql(db).Objects(), before);
  }
}

TEST(Online, ANoteIdThatDoesNotNameEachRowIsRefusedWithNothingChanged) {
  struct Case {
    const char* change;
    const char* reason;
  };
  const Case cases[] = {
      {"UPDATE notes SET NoteID = 5 WHERE NoteID = 6", "NoteIDs come more than once (5)"},
      {"UPDATE notes SET NoteID = NULL WHERE NoteID = 6", "1 rows have a NULL NoteID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(path, 100, test::WriterRow);
    Sql(path).Exec(c.change);
    const auto before = Sql(path).Notes();
    const CliRun run = RunCli({"convert", "--online", "-c", Cs(path)});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("convert --online needs a NoteID that names each row"));
    EXPECT_THAT(run.err, HasSubstr(c.reason));
    EXPECT_EQ(Sql(path).Objects(), std::vector<std::string>{"table notes"});
    EXPECT_EQ(Sql(path).Notes(), before);
  }
}

}  // namespace
}  // namespace qel
