// convert --online --revertible, revert and finish on the embedded engine
// while another process (the writer) inserts, updates and deletes rows of
// notes, writing text once notes is converted and bytes again once revert
// has swapped the byte table back, and keeps its own record of what each row
// must hold: after revert, notes holds that record row for row, as bytes;
// a later convert --online gives the texts back; a kill at any moment of
// revert or finish, then the command again, ends the same; finish leaves
// nothing of the reverse capture; revert refuses a window it cannot carry
// back exactly; check tells the window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "cli_process.h"
#include "demo_db.h"
#include "online_record.h"
#include "online_waits.h"
#include "support/test_support.h"
#include "writer_process.h"

namespace qel {
namespace {

using test::CliRun;
using test::RunCli;
using test::SqliteConnectionString;
using test::TempDir;
using ::testing::HasSubstr;

constexpr std::int64_t kRows = 4000;
constexpr int kRate = 300;  // writes a second

const std::vector<std::string> kWindowObjects = {"table notes",
                                                 "table old_notes",
                                                 "table qel_notes_revert_changes",
                                                 "table qel_notes_revert_window",
                                                 "trigger qel_notes_revert_delete",
                                                 "trigger qel_notes_revert_insert",
                                                 "trigger qel_notes_revert_update"};
const std::vector<std::string> kRevertedObjects = {"table notes", "table reverted_notes"};
const std::vector<std::string> kFinishedObjects = {"table notes", "table old_notes"};

using Record = test::WriterRecord;

using Writer = test::WriterProcess;

// notes read as the writer records rows once revert gave the bytes back:
// bytes as hex; a text as "text:" and the hex of its UTF-16LE form
// (`text_plain`: without the prefix, as the writer records a text).
class Sql : public test::NotesDb {
 public:
  using NotesDb::NotesDb;
  std::map<std::int64_t, std::string> Notes(bool text_plain = false) {
    return NotesDb::Notes(text_plain ? "" : "text:", "");
  }
};

std::string Cs(const std::string& path) { return SqliteConnectionString(path); }

// The number of rows in which notes and the record differ (a row missing
// from either counts).
std::int64_t Differences(const std::map<std::int64_t, std::string>& notes,
                         const std::map<std::int64_t, std::string>& record) {
  std::int64_t n = 0;
  for (const auto& [id, row] : record) {
    const auto it = notes.find(id);
    if (it == notes.end() || it->second != row) ++n;
  }
  for (const auto& [id, row] : notes) n += record.count(id) == 0 ? 1 : 0;
  return n;
}

// A database of kRows notes, converted by convert --online --revertible
// beside the writer, which then goes on writing text into the converted
// notes until the reverse capture holds at least `changes` entries.
void ConvertRevertibly(const std::string& path, std::int64_t changes) {
  const CliRun run = RunCli({"convert", "--online", "--revertible", "-c", Cs(path)});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(test::Lines(run.out).back(), "Completed Conversion = 0");
  Sql sql(path);
  EXPECT_EQ(sql.Objects(), kWindowObjects);
  ASSERT_TRUE(sql.WaitFor("SELECT COUNT(*) FROM qel_notes_revert_changes", changes));
}

// After revert: the writer goes on until a row it inserted with bytes
// reaches notes, then stops; notes holds its record row for row, as bytes.
Record ExpectBytesHoldTheRecord(const std::string& path, Writer& writer) {
  Sql sql(path);
  EXPECT_TRUE(sql.WaitFor("SELECT MAX(NoteID) FROM notes", sql.MaxId() + 1));
  const Record rec = writer.Stop();
  EXPECT_EQ(rec.refused, 0);
  EXPECT_GT(rec.converted, 0);  // text was written after the cut-over
  EXPECT_EQ(sql.Objects(), kRevertedObjects);
  test::ExpectSameRows(sql.Notes(), rec.rows);
  return rec;
}

// Then a later convert --online converts the byte table as on the first
// day: the texts come back.
void ExpectALaterConvertGivesTheTexts(const std::string& path, const Record& rec) {
  const CliRun again = RunCli({"convert", "--online", "-c", Cs(path)});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  Sql sql(path);
  test::ExpectSameRows(sql.Notes(true), rec.rows);
}

// The writer writes text after the cut-over and goes on during revert (in
// its passes beside the writers and up to its swap back, then with bytes);
// revert's transactions of the default size, of 7 rows, and paced by a
// rate.
TEST(Revert, NotesHoldsWhatTheWriterWroteSinceTheCutOver) {
  struct RunCase {
    unsigned seed;
    std::vector<std::string> options;
  };
  const RunCase cases[] = {
      {1, {}},
      {2, {"--batch-size", "7"}},
      {3, {"--max-rate", "5000", "--cut-over-timeout", "0.5"}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(path, kRows, test::WriterRow);
    Writer writer(dir, path, c.seed, kRate);
    ConvertRevertibly(path, 150);
    std::vector<std::string> args = {"revert", "-c", Cs(path)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const CliRun run = RunCli(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("writers were held for"));
    EXPECT_THAT(run.err, HasSubstr("the text table is kept as reverted_notes"));
    const Record rec = ExpectBytesHoldTheRecord(path, writer);
    ExpectALaterConvertGivesTheTexts(path, rec);
  }
}

// A reverse capture whose update trigger records nothing: the rows the
// writer updated since the cut-over are not carried back, and the
// comparison shows it (what the test above would fail on).
TEST(Revert, ABrokenUpdateTriggerMakesTheComparisonFail) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, kRows, test::WriterRow);
  const CliRun run = RunCli({"convert", "--online", "--revertible", "-c", Cs(path)});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  {
    Sql sql(path);
    sql.Exec(
        "DROP TRIGGER qel_notes_revert_update; CREATE TRIGGER qel_notes_revert_update AFTER "
        "UPDATE ON notes BEGIN SELECT 1; END");
  }
  Writer writer(dir, path, 5, kRate);
  Sql sql(path);
  ASSERT_TRUE(sql.WaitFor("SELECT COUNT(*) FROM qel_notes_revert_changes", 100));
  const CliRun reverted = RunCli({"revert", "-c", Cs(path)});
  ASSERT_EQ(reverted.status, 0) << reverted.out << reverted.err;
  EXPECT_TRUE(sql.WaitFor("SELECT MAX(NoteID) FROM notes", sql.MaxId() + 1));
  const Record rec = writer.Stop();
  EXPECT_GT(Differences(sql.Notes(), rec.rows), 0);
}

// A kill (SIGKILL) at a moment of revert, told by its own lines or at a
// delay drawn from the seed, then revert again: exact. The writer goes on
// throughout.
TEST(Revert, AfterAKillAtAnyMomentRevertAgainEndsTheSame) {
  struct KillCase {
    unsigned seed;
    bool at_swap_back;       // the moment the swap back asks for the lock, else at random
    const char* batch_size;  // of both runs of revert, or none
  };
  const KillCase cases[] = {{21, false, nullptr}, {22, false, "7"}, {23, false, "50"},
                            {24, true, nullptr},  {25, true, "7"},  {26, false, "3"}};
  for (const KillCase& c : cases) {
    std::mt19937 random(c.seed);
    const int delay_ms = std::uniform_int_distribution<int>(0, 40)(random);
    SCOPED_TRACE("seed " + std::to_string(c.seed) +
                 (c.at_swap_back ? ", kill at the swap back"
                                 : ", kill after " + std::to_string(delay_ms) + " ms"));
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(path, kRows, test::WriterRow);
    Writer writer(dir, path, c.seed, kRate);
    ConvertRevertibly(path, 300);
    std::vector<std::string> args = {"revert", "-c", Cs(path)};
    if (c.batch_size) args.insert(args.end(), {"--batch-size", c.batch_size});
    {
      test::CliProcess program(args);
      if (c.at_swap_back) {
        EXPECT_TRUE(program.ReadErrUntil("swap-back attempt 1", std::chrono::seconds(120)));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      }
      kill(program.pid(), SIGKILL);
      program.Wait();
    }
    const CliRun again = RunCli(args);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    const Record rec = ExpectBytesHoldTheRecord(path, writer);
    ExpectALaterConvertGivesTheTexts(path, rec);
  }
}

// finish killed at a delay drawn from the seed, then finish again: nothing
// of the reverse capture is left, notes and old_notes are as they were.
TEST(Revert, AfterAKillFinishAgainLeavesNothingOfOurs) {
  for (const unsigned seed : {31u, 32u, 33u, 34u}) {
    std::mt19937 random(seed);
    const int delay_ms = std::uniform_int_distribution<int>(0, 30)(random);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", kill after " + std::to_string(delay_ms) +
                 " ms");
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(path, kRows, test::WriterRow);
    Writer writer(dir, path, seed, kRate);
    ConvertRevertibly(path, 50);
    {
      test::CliProcess program({"finish", "-c", Cs(path)});
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      kill(program.pid(), SIGKILL);
      program.Wait();
    }
    const CliRun again = RunCli({"finish", "-c", Cs(path)});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    Sql sql(path);
    EXPECT_EQ(sql.Objects(), kFinishedObjects);
    const Record rec = writer.Stop();
    EXPECT_EQ(rec.refused, 0);
    test::ExpectSameRows(sql.Notes(true), rec.rows);
    const CliRun revert = RunCli({"revert", "-c", Cs(path)});
    EXPECT_EQ(revert.status, 1);
    EXPECT_THAT(revert.err, HasSubstr("no revert window is open"));
  }
}

// A revertible run killed before its cut-over, taken up with --online
// --resume --revertible, opens the window at its cut-over; revert then
// gives the bytes back.
TEST(Revert, ARevertibleRunTakenUpOpensTheWindow) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, 200, test::WriterRow);
  {
    test::PostponedOnlineRun run(dir.File("postpone"), Cs(path), {"--revertible"});
    ASSERT_TRUE(run.waiting());
    kill(run.program().pid(), SIGKILL);
    run.program().Wait();
    run.LetCutOver();
  }
  const CliRun resumed =
      RunCli({"convert", "--online", "--resume", "--revertible", "-c", Cs(path)});
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  Sql sql(path);
  EXPECT_EQ(sql.Objects(), kWindowObjects);
  sql.Exec("UPDATE notes SET NoteText = 'back' WHERE NoteID = 5");
  ASSERT_EQ(RunCli({"revert", "-c", Cs(path)}).status, 0);
  EXPECT_EQ(sql.Objects(), kRevertedObjects);
  const std::map<std::int64_t, std::string> rows = sql.Notes();
  ASSERT_EQ(rows.count(5), 1u);
  EXPECT_THAT(rows.at(5), ::testing::EndsWith(" 6200610063006b00"));
}

// revert refuses, with nothing changed, where it cannot be exact.
TEST(Revert, RefusesWhereItCannotBeExact) {
  struct RefusalCase {
    const char* sql;  // run after the revertible cut-over
    const char* words;
  };
  const RefusalCase cases[] = {
      {"ALTER TABLE notes ADD Extra TEXT", "notes was altered since the cut-over"},
      {"DROP TRIGGER qel_notes_revert_delete",
       "the reverse capture is not whole (missing: "
       "qel_notes_revert_delete)"},
      {"CREATE TABLE reverted_notes (x)", "a table reverted_notes is there already"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.sql);
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(path, 50, test::WriterRow);
    ASSERT_EQ(RunCli({"convert", "--online", "--revertible", "-c", Cs(path)}).status, 0);
    Sql sql(path);
    sql.Exec(c.sql);
    const std::vector<std::string> before = sql.Objects();
    const CliRun run = RunCli({"revert", "-c", Cs(path)});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.words));
    EXPECT_THAT(run.err, HasSubstr("Nothing was changed."));
    EXPECT_EQ(sql.Objects(), before);
  }
}

// A table of the name of one of revert's that is not one of them is never
// taken for it: neither revert nor finish changes anything, finish does not
// drop it.
TEST(Revert, ATableOfOurNameThatIsNotOursIsLeftAlone) {
  for (const char* table : {"qel_notes_revert_changes", "qel_notes_revert_window"}) {
    for (const char* command : {"revert", "finish"}) {
      SCOPED_TRACE(std::string(command) + " beside " + table);
      TempDir dir;
      const std::string path = dir.File("notes.db");
      demo::CreateNotesDatabaseWith(path, 50, test::WriterRow);
      Sql sql(path);
      sql.Exec(std::string("CREATE TABLE ") + table + " (Id INTEGER, Remark TEXT)");
      const std::vector<std::string> before = sql.Objects();
      const CliRun run = RunCli({command, "-c", Cs(path)});
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_THAT(run.err, HasSubstr(std::string("a table named ") + table +
                                     " is there that is not one of revert's (its columns: Id, "
                                     "Remark)"));
      EXPECT_THAT(run.err, HasSubstr("Nothing was changed."));
      EXPECT_EQ(sql.Objects(), before);
    }
  }
}

// check tells the open window (since when, its changes, the two commands),
// then the text table a revert kept; a plain convert --online opens none.
TEST(Revert, CheckTellsTheWindow) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, 50, test::WriterRow);
  ASSERT_EQ(RunCli({"convert", "--online", "--revertible", "-c", Cs(path)}).status, 0);
  {
    Sql sql(path);
    sql.Exec(
        "UPDATE notes SET NoteText = 'x' WHERE NoteID = 2; DELETE FROM notes WHERE NoteID = 3");
  }
  const CliRun open = RunCli({"check", "-c", Cs(path)});
  EXPECT_EQ(open.status, 0) << open.out;
  EXPECT_THAT(open.out, HasSubstr("A revert window is open since 20"));
  EXPECT_THAT(open.out, HasSubstr("qel_notes_revert_changes, which holds 3 changes"));
  EXPECT_THAT(open.out, HasSubstr("revert gives the byte table back"));
  EXPECT_THAT(open.out, HasSubstr("finish ends the window"));
  ASSERT_EQ(RunCli({"revert", "-c", Cs(path)}).status, 0);
  const CliRun reverted = RunCli({"check", "-c", Cs(path)});
  EXPECT_THAT(reverted.out, HasSubstr("reverted_notes is the text table that revert took"));
  EXPECT_THAT(reverted.out, ::testing::Not(HasSubstr("revert window")));

  TempDir plain_dir;
  const std::string plain = plain_dir.File("notes.db");
  demo::CreateNotesDatabaseWith(plain, 50, test::WriterRow);
  ASSERT_EQ(RunCli({"convert", "--online", "-c", Cs(plain)}).status, 0);
  EXPECT_EQ(Sql(plain).Objects(), kFinishedObjects);
  EXPECT_THAT(RunCli({"check", "-c", Cs(plain)}).out, ::testing::Not(HasSubstr("revert")));
}

}  // namespace
}  // namespace qel
