// convert --online on the T-SQL server through FreeTDS, while another
// process (online_writer_tds) inserts, updates and deletes rows of notes at a
// steady rate and keeps its own record of what each row must hold:
// afterwards notes holds exactly that record, also after kills (SIGKILL) in
// the copy, the catch-up and the cut-over and --online --resume; the writer
// is never refused; a cut-over held off by another session's transaction
// gives up within its timeout, without holding the writer longer, and a later
// attempt succeeds; --postpone-cut-over holds the swap off; check tells a run
// cut short; a capture that lost a trigger is never cut over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "capture_objects.h"
#include "cli_process.h"
#include "killed_run_tds.h"
#include "online_record.h"
#include "online_waits.h"
#include "support/tds_server.h"
#include "support/test_support.h"
#include "tds_sql.h"
#include "writer_process_tds.h"

namespace qel {
namespace {

using test::CliRun;
using test::Lines;
using test::RunCli;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kRows = 2000;
constexpr int kRate = 250;  // writes a second

// notes with kRows rows, its bodies in an IMAGE column, and the capture of
// an earlier run taken away.
void Make(test::TdsSql& sql) { test::MakeWriterNotes(sql, kRows, {"qel_notes_changes"}); }

using test::kCapturingObjects;
using test::kConvertedObjects;
// The tables and triggers of the conversion and of the capture, sorted.
std::vector<std::string> Objects(test::TdsSql& sql) { return sql.ConversionObjects(); }

std::int64_t MaxId(test::TdsSql& sql) {
  return std::stoll(sql.Column("SELECT MAX(NoteID) FROM notes").at(0).AsText());
}

using Record = test::TdsWriterRecord;
using Writer = test::TdsWriterProcess;

void ExpectSameRows(const std::map<std::int64_t, std::string>& notes, const Record& rec) {
  test::ExpectSameRows(notes, rec.rows);
}

// After a run: the writer goes on until its writes reach the converted
// table, then stops; notes must hold its record row for row.
void ExpectNotesHoldTheRecord(const test::TdsServer& server, test::TdsSql& sql, const TempDir& dir,
                              Writer& writer) {
  const std::int64_t max_id = MaxId(sql);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (MaxId(sql) <= max_id && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Record rec = writer.Stop();
  EXPECT_EQ(rec.refused, 0);
  EXPECT_GT(rec.writes, 0);
  EXPECT_GT(rec.converted, 0);  // writes after the cut-over, as text
  EXPECT_EQ(Objects(sql), kConvertedObjects);
  EXPECT_EQ(sql.ColumnType("notes", "NoteText"), "ntext");
  ExpectSameRows(test::DumpNotes(server, dir), rec);
}

void ExpectNoDifference(const test::TdsServer& server) {
  const CliRun verify = RunCli({"verify", "-c", server.AdoConnectionString()});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_THAT(verify.out, HasSubstr("No difference"));
}

// After a run that met the holder's transaction (its row 777777 committed
// at the end): the writer, stopped, was never refused nor held for long
// (3 s, several times the 0.5 s attempts), and notes holds its record and
// the holder's row.
void ExpectTheWriterWasNotHeld(const test::TdsServer& server, test::TdsSql& sql, const TempDir& dir,
                               Writer& writer, const CliRun& run) {
  const Record rec = writer.Stop();
  std::printf("[ online ] the writer: %lld writes, the longest waited %.0f ms\n",
              static_cast<long long>(rec.writes), rec.longest_wait_ms);
  EXPECT_EQ(rec.refused, 0);
  EXPECT_GT(rec.writes, 0);
  EXPECT_LT(rec.longest_wait_ms, 3000) << run.err;
  EXPECT_EQ(Objects(sql), kConvertedObjects);
  Record with_holder = rec;
  with_holder.rows[777777] = "1 2 41004200";
  ExpectSameRows(test::DumpNotes(server, dir), with_holder);
}

TEST(TdsOnline, NotesHoldsWhatTheWriterWroteAlsoAfterAKillAndTheResume) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  enum class Kill { kNone, kAfterTheStart, kInTheCatchUp, kInTheCutOver };
  struct Case {
    unsigned seed;
    Kill kill;
    // --keep-schema, on a notes with a column beyond the four (which the
    // writer's rows take by its default) and an index of its own.
    bool keep_schema = false;
  };
  const Case cases[] = {{1, Kill::kNone},          {2, Kill::kAfterTheStart},
                        {3, Kill::kAfterTheStart}, {4, Kill::kInTheCatchUp},
                        {5, Kill::kInTheCutOver},  {6, Kill::kInTheCutOver},
                        {7, Kill::kNone, true},    {8, Kill::kInTheCatchUp, true}};
  for (const Case& c : cases) {
    std::mt19937 random(c.seed);
    // The copy of kRows takes about a second here, the cut-over about 0.15 s.
    const int bound = c.kill == Kill::kAfterTheStart  ? 1500
                      : c.kill == Kill::kInTheCutOver ? 120
                                                      : 400;
    const int kill_ms = std::uniform_int_distribution<int>(0, bound)(random);
    const char* const moments[] = {"no kill", "after the start", "into the catch-up",
                                   "into the cut-over"};
    const std::string moment = moments[static_cast<int>(c.kill)];
    SCOPED_TRACE(
        "seed " + std::to_string(c.seed) + ", " +
        (c.kill == Kill::kNone ? moment : "kill " + std::to_string(kill_ms) + " ms " + moment) +
        (c.keep_schema ? ", --keep-schema" : ""));
    TempDir dir;
    Make(sql);
    std::vector<std::string> keep;
    if (c.keep_schema) {
      sql.Exec("ALTER TABLE notes ADD Title NVARCHAR(20) NOT NULL DEFAULT N'w'");
      sql.Exec("CREATE INDEX ix_class_time ON notes (ClassID, Time_stamp)");
      keep = {"--keep-schema"};
    }
    const auto with_keep = [&](std::vector<std::string> args) {
      args.insert(args.begin() + 1, keep.begin(), keep.end());
      return args;
    };
    Writer writer(server, dir, c.seed, kRate);
    // The writer at work: its first row is in.
    EXPECT_TRUE(test::WaitUntil([&] { return MaxId(sql) > kRows; })) << "the writer did not write";
    if (c.kill == Kill::kNone) {
      const CliRun run =
          RunCli(with_keep({"convert", "--online", "-c", server.AdoConnectionString()}));
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_EQ(Lines(run.out).front(), "Starting Conversion");
      EXPECT_EQ(Lines(run.out).back(), "Completed Conversion = 0");
      EXPECT_THAT(run.err, HasSubstr("writers were held for"));
      std::printf("[ online ] %s\n", Lines(run.err).back().c_str());
    } else {
      {
        // In the catch-up: while the cut-over is postponed, it goes on.
        const std::string postpone = dir.File("postpone");
        if (c.kill == Kill::kInTheCatchUp) std::ofstream(postpone).put('x');
        test::CliProcess program(with_keep({"convert", "--online", "--postpone-cut-over", postpone,
                                            "-c", server.AdoConnectionString()}));
        if (c.kill == Kill::kInTheCatchUp) {
          EXPECT_TRUE(program.ReadErrUntil("the cut-over waits", std::chrono::seconds(120)));
        } else if (c.kill == Kill::kInTheCutOver) {
          EXPECT_TRUE(program.ReadErrUntil("cut-over attempt 1", std::chrono::seconds(120)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kill_ms));
        kill(program.pid(), SIGKILL);
        program.Wait();
        // The server lets the killed run go once it has ended its session.
        ASSERT_TRUE(test::RunLockFree(server.AdoConnectionString(), std::chrono::seconds(60)));
      }
      // Killed in the cut-over: all of it or nothing of it.
      const std::vector<std::string> objects = Objects(sql);
      if (c.kill != Kill::kAfterTheStart) {
        EXPECT_TRUE(objects == kCapturingObjects || objects == kConvertedObjects)
            << ::testing::PrintToString(objects);
      }
      std::printf("[ online ] seed %u, killed %d ms %s: %s\n", c.seed, kill_ms, moment.c_str(),
                  objects == kConvertedObjects   ? "converted"
                  : objects == kCapturingObjects ? "capturing"
                                                 : ::testing::PrintToString(objects).c_str());
      const CliRun resume = RunCli(
          with_keep({"convert", "--online", "--resume", "-c", server.AdoConnectionString()}));
      ASSERT_EQ(resume.status, 0) << resume.out << resume.err;
      EXPECT_THAT(Lines(resume.out).back(),
                  ::testing::AnyOf("Completed Conversion = 0", "Completed Conversion = 1"));
    }
    ExpectNotesHoldTheRecord(server, sql, dir, writer);
    if (c.keep_schema) {
      EXPECT_EQ(sql.Column("SELECT COUNT(*) FROM notes WHERE Title <> N'w'"),
                std::vector<db::Value>{db::Value::Text("0")});
      EXPECT_EQ(sql.Column("SELECT COUNT(*) FROM sys.indexes WHERE object_id = "
                           "OBJECT_ID('notes') AND name LIKE 'ix_class_time%'"),
                std::vector<db::Value>{db::Value::Text("1")});
    }
  }
}

// convert --online --jobs 4 beside the writer: the copy by four sessions,
// then the catch-up and the cut-over; killed after its start, --online
// --resume --jobs 4 goes on. notes then holds the writer's record.
TEST(TdsOnline, WithJobsNotesHoldsWhatTheWriterWroteAlsoAfterAKill) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  struct Case {
    unsigned seed;
    bool killed;
  };
  for (const Case& c : {Case{21, false}, Case{22, true}, Case{23, true}}) {
    std::mt19937 random(c.seed);
    const int kill_ms = std::uniform_int_distribution<int>(0, 1500)(random);
    SCOPED_TRACE("seed " + std::to_string(c.seed) +
                 (c.killed ? ", killed " + std::to_string(kill_ms) + " ms after the start" : ""));
    TempDir dir;
    Make(sql);
    Writer writer(server, dir, c.seed, kRate);
    EXPECT_TRUE(test::WaitUntil([&] { return MaxId(sql) > kRows; })) << "the writer did not write";
    if (!c.killed) {
      const CliRun run =
          RunCli({"convert", "--online", "--jobs", "4", "-c", server.AdoConnectionString()});
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_EQ(Lines(run.out).front(), "Starting Conversion");
      EXPECT_EQ(Lines(run.out).back(), "Completed Conversion = 0");
    } else {
      {
        test::CliProcess program(
            {"convert", "--online", "--jobs", "4", "-c", server.AdoConnectionString()});
        std::this_thread::sleep_for(std::chrono::milliseconds(kill_ms));
        kill(program.pid(), SIGKILL);
        program.Wait();
        // The server lets the killed run go once it has ended its session.
        ASSERT_TRUE(test::RunLockFree(server.AdoConnectionString(), std::chrono::seconds(60)));
      }
      const CliRun resume = RunCli(
          {"convert", "--online", "--resume", "--jobs", "4", "-c", server.AdoConnectionString()});
      ASSERT_EQ(resume.status, 0) << resume.out << resume.err;
      EXPECT_THAT(Lines(resume.out).back(),
                  ::testing::AnyOf("Completed Conversion = 0", "Completed Conversion = 1"));
    }
    ExpectNotesHoldTheRecord(server, sql, dir, writer);
  }
}

// A session that holds a transaction on notes: the cut-over gives up within
// its timeout, again and again, holding the writer no longer; once the
// transaction ends, the next attempt succeeds. Before, while the postpone
// file exists, nothing is swapped. The writer stops at the cut-over, so that
// verify compares old_notes and notes with nothing written after it.
TEST(TdsOnline, ALongTransactionHoldsTheCutOverOffButNotTheWriter) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  TempDir dir;
  Make(sql);
  const std::string postpone = dir.File("postpone");
  Writer writer(server, dir, 7, kRate, true);
  test::PostponedOnlineRun online(postpone, server.AdoConnectionString(),
                                  {"--cut-over-timeout", "0.5"});
  ASSERT_TRUE(online.waiting());
  test::CliProcess& program = online.program();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Objects(sql), kCapturingObjects);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  test::TdsSql holder(server);
  holder.Exec("BEGIN TRANSACTION");
  holder.Exec("INSERT INTO notes VALUES (777777, 1, 2, 0x41004200)");
  online.LetCutOver();
  ASSERT_TRUE(program.ReadErrUntil("cut-over attempt 3: the write lock was not had",
                                   std::chrono::seconds(120)));
  EXPECT_EQ(Objects(sql), kCapturingObjects);
  holder.Exec("COMMIT TRANSACTION");
  const CliRun run = program.Wait(std::chrono::seconds(120));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("cut-over attempt 4 of 10"));
  EXPECT_EQ(Lines(run.out).back(), "Completed Conversion = 0");
  std::printf("[ online ] %s\n", Lines(run.err).back().c_str());
  // Three attempts of 0.5 s each, and more, while the transaction held the
  // lock: a writer held to the end of that transaction would wait for all.
  ExpectTheWriterWasNotHeld(server, sql, dir, writer, run);
  ExpectNoDifference(server);
}

// A session holds a transaction on notes when the run begins: the creation of
// the triggers waits for it, and writers would queue behind that wait. Each
// attempt gives up within the timeout, changing nothing, the writer is held
// no longer, and once the transaction ends the capture is made and the run
// completes.
TEST(TdsOnline, ATransactionOpenAtTheStartHoldsTheCaptureOffButNotTheWriter) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  TempDir dir;
  Make(sql);
  test::TdsSql holder(server);
  holder.Exec("BEGIN TRANSACTION");
  holder.Exec("INSERT INTO notes VALUES (777777, 1, 2, 0x41004200)");
  Writer writer(server, dir, 8, kRate, true);
  test::CliProcess program(
      {"convert", "--online", "--cut-over-timeout", "0.5", "-c", server.AdoConnectionString()});
  ASSERT_TRUE(program.ReadErrUntil("did not get its lock on notes", std::chrono::seconds(60)));
  ASSERT_TRUE(program.ReadErrUntil("(attempt 2 of 10", std::chrono::seconds(60)));
  EXPECT_EQ(Objects(sql), std::vector<std::string>{"table notes"});
  holder.Exec("COMMIT TRANSACTION");
  const CliRun run = program.Wait(std::chrono::seconds(120));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Lines(run.out).back(), "Completed Conversion = 0");
  // Two attempts of 0.5 s and more while the transaction was open: a writer
  // queued behind an unbounded wait would wait for all of it.
  ExpectTheWriterWasNotHeld(server, sql, dir, writer, run);
}

// On a server the change entries of a transaction still open have lower
// numbers than entries committed after them. A catch-up pass that reads
// entries, copies their rows and deletes them must delete only those it
// read: here each of three sessions commits its insert while a pass copies
// the rows of a whole-table update committed after the insert began.
TEST(TdsOnline, AChangeCommittedWhileAPassCopiesIsNotLost) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  TempDir dir;
  Make(sql);
  const std::string postpone = dir.File("postpone");
  test::PostponedOnlineRun online(postpone, server.AdoConnectionString());
  ASSERT_TRUE(online.waiting());
  test::CliProcess& program = online.program();
  for (int i = 0; i < 3; ++i) {
    test::TdsSql holder(server);
    holder.Exec("BEGIN TRANSACTION");
    holder.Exec("INSERT INTO notes VALUES (" + std::to_string(777777 + i) + ", 1, 2, 0x4100)");
    const std::string seq =
        sql.Column("SELECT COALESCE(MAX(Seq), 0) FROM qel_notes_changes").at(0).AsText();
    sql.Exec("UPDATE notes SET ClassID = ClassID + 1 WHERE NoteID <= " + std::to_string(kRows));
    // A pass has read changes of the update (newer than the holder's,
    // which it cannot see yet) and taken them away.
    EXPECT_TRUE(test::WaitUntil([&] {
      return sql.Count("qel_notes_changes WHERE Seq > " + seq) < 2 * kRows;
    })) << "no pass took up the update";
    holder.Exec("COMMIT TRANSACTION");
  }
  online.LetCutOver();
  const CliRun run = program.Wait(std::chrono::seconds(120));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Objects(sql), kConvertedObjects);
  ExpectNoDifference(server);
}

// check on a run cut short prints (never runs) what takes it away; a resume
// of a capture that lost its update trigger stops in its cut-over with
// nothing changed.
TEST(TdsOnline, CheckTellsARunCutShortAndALostTriggerIsNeverCutOver) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  TempDir dir;
  Make(sql);
  const std::string postpone = dir.File("postpone");
  {
    test::PostponedOnlineRun online(postpone, server.AdoConnectionString());
    ASSERT_TRUE(online.waiting());
    test::CliProcess& program = online.program();
    kill(program.pid(), SIGKILL);
    program.Wait();
    // The server lets the killed run go once it has ended its session.
    ASSERT_TRUE(test::RunLockFree(server.AdoConnectionString(), std::chrono::seconds(60)));
  }
  const CliRun check = RunCli({"check", "-c", server.AdoConnectionString()});
  EXPECT_EQ(check.status, 1);
  EXPECT_THAT(check.out, HasSubstr("An online conversion is under way or was cut short"));
  EXPECT_THAT(check.out, HasSubstr("convert --online --resume goes on with it"));
  EXPECT_THAT(check.out, HasSubstr("    DROP TRIGGER qel_notes_changes_insert\n"
                                   "    DROP TRIGGER qel_notes_changes_update\n"
                                   "    DROP TRIGGER qel_notes_changes_delete\n"
                                   "    DROP TABLE qel_notes_changes\n"
                                   "    DROP TABLE new_notes\n"));
  EXPECT_THAT(check.out, HasSubstr("State: online_cut_short"));
  EXPECT_EQ(Objects(sql), kCapturingObjects);

  sql.Exec("DROP TRIGGER qel_notes_changes_update");
  const CliRun resume =
      RunCli({"convert", "--online", "--resume", "-c", server.AdoConnectionString()});
  EXPECT_EQ(resume.status, 1) << resume.out << resume.err;
  EXPECT_THAT(resume.err, HasSubstr("qel_notes_changes_update"));
  EXPECT_THAT(resume.err, HasSubstr("notes is unchanged and the capture goes on"));
  const std::vector<std::string> left = {
      "table new_notes", "table notes", "table qel_notes_changes",
      "trigger qel_notes_changes_delete", "trigger qel_notes_changes_insert"};
  EXPECT_EQ(Objects(sql), left);
  EXPECT_EQ(sql.ColumnType("notes", "NoteText"), "image");
  Make(sql);
}

// The capture and new_notes are created in one transaction: a creation that
// fails (here a trigger of that name on another table) leaves nothing of
// them behind.
TEST(TdsOnline, ASetUpThatFailsLeavesNothingOfItsOwn) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  Make(sql);
  sql.Exec("IF OBJECT_ID('other_notes') IS NOT NULL DROP TABLE other_notes");
  sql.Exec("CREATE TABLE other_notes (x INT)");
  sql.Exec(
      "CREATE TRIGGER qel_notes_changes_delete ON other_notes AFTER DELETE AS BEGIN SET NOCOUNT "
      "ON; END");
  const CliRun run = RunCli({"convert", "--online", "-c", server.AdoConnectionString()});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("qel_notes_changes_delete"));
  EXPECT_THAT(run.err, Not(HasSubstr("the capture goes on")));
  const std::vector<std::string> before = {"table notes", "trigger qel_notes_changes_delete"};
  EXPECT_EQ(Objects(sql), before);
  EXPECT_EQ(sql.Count("notes"), kRows);
  sql.Exec("DROP TABLE other_notes");
}

}  // namespace
}  // namespace qel
