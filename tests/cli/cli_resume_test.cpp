// convert --resume on the embedded engine, as a user runs it: a convert
// killed (SIGKILL) at random moments and resumed ends with every row copied
// once, as verify finds, with and without batches, a batched resume killed
// once more on the way; a resume is refused, with nothing changed, where
// NoteID does not name each row or new_notes holds a row notes lacks; a copy
// stopped by a refused row completes once the row is mended (a batched
// resume gives up the refused row's batch, and says so); check tells a
// copy cut short with its counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "cli_json.h"
#include "cli_process.h"
#include "demo_db.h"
#include "killed_run.h"
#include "online_waits.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::CliRun;
using test::Inspect;
using test::Json;
using test::Lines;
using test::RunCli;
using test::SqliteConnectionString;
using test::TempDir;
using ::testing::HasSubstr;

constexpr std::int64_t kRows = 20000;

// What the tables hold, row by row, for telling that nothing changed.
std::vector<std::vector<db::Value>> Content(const std::string& path) {
  std::vector<std::vector<db::Value>> content;
  const Inspect db(path);
  for (const std::string& table : db.Tables()) {
    content.push_back({db::Value::Text(table)});
    for (const char* column : {"NoteID", "ClassID", "Time_stamp", "NoteText"}) {
      content.push_back(db.Column(table, column));
    }
  }
  return content;
}

// The NoteIDs of `table`, sorted.
std::vector<std::int64_t> Ids(const std::string& path, const std::string& table) {
  std::vector<std::int64_t> ids;
  for (const db::Value& v : Inspect(path).Column(table, "NoteID")) ids.push_back(v.AsInteger());
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::int64_t> OneToRows() {
  std::vector<std::int64_t> ids(kRows);
  for (std::int64_t i = 0; i < kRows; ++i) ids[i] = i + 1;
  return ids;
}

void ExpectResumedAndVerified(const std::string& path, std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"convert", "--resume"});
  args.insert(args.end(), {"-c", SqliteConnectionString(path)});
  const CliRun resume = RunCli(args);
  ASSERT_EQ(resume.status, 0) << resume.out << resume.err;
  // 0 after a copy or swap cut short; 1 where the kill came after the swap.
  EXPECT_THAT(Lines(resume.out).back(),
              ::testing::AnyOf("Completed Conversion = 0", "Completed Conversion = 1"));
  const CliRun verify = RunCli({"verify", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_THAT(verify.out, HasSubstr("No difference"));
  EXPECT_EQ(Ids(path, "notes"), OneToRows());
  EXPECT_EQ(Inspect(path).Tables(), (std::vector<std::string>{"notes", "old_notes"}));
  const std::vector<std::string> indexes = Inspect(path).Indexes("notes");
  for (const char* index : {"ClassID", "NoteID", "Time_stamp"}) {
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), index), indexes.end()) << index;
  }
}

struct KillCase {
  unsigned seed;
  bool shuffled;
  int batch;           // --batch-size of the convert and the resumes; 1: none
  bool resume_killed;  // a first resume is killed at a moment of the seed too
};

// A convert killed at a moment of the seed, then (in some cases) a resume
// killed too, then a resume to the end: verify finds every row copied once.
// With batches, each kill in the copy leaves whole batches: the rows a run
// stored are a multiple of the batch.
TEST(Resume, AfterAKillAtAnyMomentEveryRowIsCopiedOnce) {
  const KillCase cases[] = {{1, false, 1, false}, {2, false, 1, false},   {3, false, 1, false},
                            {4, false, 1, false}, {5, false, 1, false},   {6, true, 1, false},
                            {7, true, 1, false},  {8, true, 1, false},    {9, true, 1, false},
                            {10, true, 1, false}, {11, false, 50, true},  {12, true, 50, true},
                            {13, true, 7, true},  {14, false, 50, false}, {15, true, 50, false},
                            {16, true, 64, true}, {17, false, 7, true},   {18, true, 50, true}};
  int resumes_cut_in_the_copy = 0;
  for (const KillCase& c : cases) {
    std::mt19937 random(c.seed);
    // Before the copy, anywhere in it, and after it (the swap).
    const std::int64_t kill_at =
        c.seed % 5 == 0 ? 0 : std::uniform_int_distribution<std::int64_t>(1, kRows + 1)(random);
    SCOPED_TRACE("seed " + std::to_string(c.seed) + ", kill at " + std::to_string(kill_at) +
                 (c.shuffled ? ", NoteIDs spread" : "") + ", batch " + std::to_string(c.batch));
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(
        path, kRows, [&](std::int64_t i) { return test::KilledRunRow(i, c.shuffled, kRows); });
    std::vector<std::string> batch;
    if (c.batch > 1) batch = {"--batch-size", std::to_string(c.batch)};
    std::vector<std::string> convert = {"convert"};
    convert.insert(convert.end(), batch.begin(), batch.end());
    if (test::KilledAt(path, convert, kill_at)) {
      EXPECT_EQ(test::StoredRows(path) % c.batch, 0);
    }
    if (c.resume_killed && test::StoredRows(path) < kRows) {
      const std::int64_t before = test::StoredRows(path);
      const std::int64_t resume_kill_at =
          std::uniform_int_distribution<std::int64_t>(before + 1, kRows)(random);
      std::vector<std::string> resume = {"convert", "--resume"};
      resume.insert(resume.end(), batch.begin(), batch.end());
      SCOPED_TRACE("resume killed at " + std::to_string(resume_kill_at) + " of " +
                   std::to_string(before));
      if (test::KilledAt(path, resume, resume_kill_at)) {
        ++resumes_cut_in_the_copy;
        EXPECT_EQ((test::StoredRows(path) - before) % c.batch, 0)
            << test::StoredRows(path) << " rows";
      }
    }
    ExpectResumedAndVerified(path, batch);
  }
  EXPECT_GE(resumes_cut_in_the_copy, 2) << "too few kills of a resume landed in its copy";
}

// new_notes as a convert creates it, holding the rows of notes that `where`
// selects.
void CopyPart(const std::string& path, const std::string& where) {
  test::RunSql(path,
               "CREATE TABLE new_notes(NoteID INT NOT NULL, ClassID INT NOT NULL, Time_stamp "
               "FLOAT(53) NOT NULL, NoteText NTEXT);"
               "INSERT INTO new_notes SELECT NoteID, ClassID, Time_stamp, NoteText FROM notes "
               "WHERE " +
                   where + ";");
}

struct Refusal {
  const char* name;
  std::function<void(const std::string& path)> make;
  std::string says;
};

TEST(Resume, IsRefusedWithNothingChangedWhereItCouldNotCopyEachRowOnce) {
  const Refusal cases[] = {
      {"NoteID twice in notes",
       [](const std::string& path) {
         test::RunSql(path, "UPDATE notes SET NoteID = 5 WHERE NoteID IN (9, 12)");
         CopyPart(path, "NoteID <= 20");
       },
       "1 NoteIDs come more than once (5)"},
      {"NULL NoteID in notes",
       [](const std::string& path) {
         test::RunSql(path, "UPDATE notes SET NoteID = NULL WHERE NoteID = 30");
         CopyPart(path, "NoteID <= 20");
       },
       "1 rows have a NULL NoteID"},
      {"a row in new_notes that notes lacks",
       [](const std::string& path) {
         CopyPart(path, "NoteID <= 20");
         test::RunSql(path,
                      "INSERT INTO new_notes VALUES (777777, 1, 1.0, 'x');"
                      "INSERT INTO new_notes VALUES (888888, 1, 1.0, 'y');");
       },
       "new_notes holds rows that are not rows of notes, or a row twice (NoteID 777777, 888888; "
       "2 in all)"},
      {"a row twice in new_notes",
       [](const std::string& path) {
         CopyPart(path, "NoteID <= 20");
         test::RunSql(path,
                      "INSERT INTO new_notes SELECT NoteID, ClassID, Time_stamp, NoteText FROM "
                      "notes WHERE NoteID = 7");
       },
       "(NoteID 7; 1 in all)"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabase(path, demo::DemoNotes(200));
    c.make(path);
    const auto before = Content(path);
    const CliRun run = RunCli({"convert", "--resume", "-c", SqliteConnectionString(path)});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.says));
    EXPECT_THAT(run.err, HasSubstr("Nothing was changed."));
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Content(path) == before);
  }
}

// One statement from a session of the test's own, which waits (bounded) for
// the write lock that the program takes for each row it stores.
void WriteBeside(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

struct ChangeDuringResume {
  const char* name;
  std::string sql;  // run once the resume is copying its first range
  std::string says;
};

// notes holds NoteIDs 1 to 200 but 190; new_notes 81 to 180, so that the
// resume reads two ranges, 1-80 and 181-200, slowly (--max-rate). Once it is
// copying the first, another session changes notes or new_notes: the second
// range then meets a row the plan does not know, or misses one it knows, or
// new_notes ends with a row more than notes. The resume swaps nothing and
// says what changed.
TEST(Resume, NotesOrNewNotesChangedByAnotherSessionDuringTheCopyStopsItBeforeTheSwap) {
  const ChangeDuringResume cases[] = {
      {"a row inserted into notes",
       "INSERT INTO notes(NoteID, ClassID, Time_stamp, NoteText) VALUES (190, 1, 1.0, NULL)",
       "NoteID 190 is not one that notes held when the resume began: notes changed during the "
       "resume. Nothing was swapped; run convert --resume again."},
      {"a row deleted from notes", "DELETE FROM notes WHERE NoteID = 195",
       "NoteID 195 was not found in notes: notes changed during the resume. Nothing was "
       "swapped; run convert --resume again."},
      {"a row stored in new_notes",
       "INSERT INTO new_notes SELECT NoteID, ClassID, Time_stamp, NoteText FROM notes WHERE "
       "NoteID = 198",
       "new_notes holds 200 rows where notes holds 199: another session stored rows in "
       "new_notes during the resume. Nothing was swapped; check tells what new_notes holds."},
  };
  for (const ChangeDuringResume& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(
        path, 200, [](std::int64_t i) { return test::KilledRunRow(i, false, kRows); });
    test::RunSql(path, "DELETE FROM notes WHERE NoteID = 190");
    CopyPart(path, "NoteID BETWEEN 81 AND 180");
    test::CliProcess resume(
        {"convert", "--resume", "--max-rate", "40", "-c", SqliteConnectionString(path)});
    // The plan is made and the first range under way: 80 rows at 40 a
    // second leave the second range about two seconds away.
    test::WaitForNewNotesRows(path, 101, resume.pid());
    ASSERT_GT(test::StoredRows(path), 100);
    ASSERT_LT(test::StoredRows(path), 180);
    WriteBeside(path, c.sql);
    const CliRun run = resume.Wait();
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("error: Conversion Failed: " + c.says));
    EXPECT_EQ(Lines(run.out).back(), "Completed Conversion = -1");
    EXPECT_EQ(Inspect(path).Tables(), (std::vector<std::string>{"new_notes", "notes"}));
  }
}

TEST(Resume, ARefusedRowStopsTheCopyAndOnceMendedTheResumeCompletes) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, 2000, [](std::int64_t i) {
    demo::Note n = test::KilledRunRow(i, false, kRows);
    if (i == 1234) n.class_id.reset();  // NULL, which new_notes refuses
    return n;
  });
  const CliRun first = RunCli({"convert", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(Inspect(path).Count("new_notes"), 1234);

  const CliRun refused = RunCli({"convert", "--resume", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("Conversion Failed: "));
  EXPECT_EQ(Lines(refused.out).back(), "Completed Conversion = -1");
  EXPECT_EQ(Inspect(path).Count("new_notes"), 1234);

  // check tells the copy cut short, with the counts the resume goes on from.
  const CliRun check = RunCli({"check", "--json", "-c", SqliteConnectionString(path)});
  const QJsonObject report = Json(check.out);
  EXPECT_EQ(report["state"].toString().toStdString(), "copy_cut_short") << check.out;
  EXPECT_EQ(report["resume"]["rows_in_new_notes"].toInteger(), 1234);
  EXPECT_EQ(report["resume"]["missing"].toInteger(), 766);
  test::RunSql(path, "UPDATE notes SET ClassID = 4 WHERE NoteID = 1235");
  const CliRun resume = RunCli({"convert", "--resume", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(resume.status, 0) << resume.err;
  EXPECT_EQ(Lines(resume.out).front(), "Starting Conversion");
  EXPECT_EQ(Lines(resume.out).back(), "Completed Conversion = 0");
  EXPECT_THAT(resume.out, HasSubstr("\nProcessed 1250 notes...\n"));
  EXPECT_THAT(resume.out, ::testing::Not(HasSubstr("Processed 1000 notes...")));
  EXPECT_THAT(resume.err, HasSubstr("convert: 766 rows copied in "));
  EXPECT_THAT(resume.err, HasSubstr("; 1234 were in new_notes already"));
  const CliRun verify = RunCli({"verify", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(verify.status, 0) << verify.out;
}

// A batched resume meets a refused row (NULL ClassID at NoteID 1235) in the
// middle of its batch: the batches before it are stored, no row of its own
// batch, and the count told is new_notes' count; once mended, a batched
// resume completes.
TEST(Resume, ARefusedRowGivesUpItsBatchAndOnceMendedABatchedResumeCompletes) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, 2000, [](std::int64_t i) {
    demo::Note n = test::KilledRunRow(i, false, kRows);
    if (i == 1000 || i == 1234) n.class_id.reset();  // NULL, which new_notes refuses
    return n;
  });
  const std::string connection = SqliteConnectionString(path);
  EXPECT_EQ(RunCli({"convert", "-c", connection}).status, 1);
  ASSERT_EQ(Inspect(path).Count("new_notes"), 1000);
  test::RunSql(path, "UPDATE notes SET ClassID = 4 WHERE NoteID = 1001");

  // Batches of 50 from NoteID 1001: the one of 1201 to 1250 is refused.
  const CliRun refused = RunCli({"convert", "--resume", "--batch-size", "50", "-c", connection});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("error: Conversion Failed: "));
  EXPECT_THAT(refused.err,
              HasSubstr("convert --resume: new_notes holds 1200 rows, each batch stored whole; "
                        "the batch in which the copy failed was not stored. Once the cause is "
                        "mended, convert --resume continues the copy."));
  EXPECT_EQ(Lines(refused.out),
            (std::vector<std::string>{"Starting Conversion", "Completed Conversion = -1"}));
  std::vector<std::int64_t> ids = Ids(path, "new_notes");
  ASSERT_EQ(ids.size(), 1200u);
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], static_cast<std::int64_t>(i + 1));

  test::RunSql(path, "UPDATE notes SET ClassID = 4 WHERE NoteID = 1235");
  const CliRun resume = RunCli({"convert", "--resume", "--batch-size", "50", "-c", connection});
  EXPECT_EQ(resume.status, 0) << resume.err;
  EXPECT_EQ(Lines(resume.out),
            (std::vector<std::string>{"Starting Conversion", "Processed 1250 notes...",
                                      "Processed 1500 notes...", "Processed 1750 notes...",
                                      "Processed 2000 notes...", "Completed Conversion (0)",
                                      "Completed Conversion = 0"}));
  EXPECT_THAT(resume.err, HasSubstr("convert: 800 rows copied in "));
  EXPECT_THAT(resume.err, HasSubstr("; 1200 were in new_notes already"));
  const CliRun verify = RunCli({"verify", "-c", connection});
  EXPECT_EQ(verify.status, 0) << verify.out;
}

TEST(Resume, FinishesATableSwapCutShortFromTheStepWhereItStopped) {
  // The statement that the cut came before.
  const char* const cases[] = {"sp_rename @objname='new_notes'", "CREATE INDEX [NoteID]",
                               "CREATE INDEX [Time_stamp]"};
  for (const char* refused : cases) {
    SCOPED_TRACE(refused);
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabase(path, demo::DemoNotes(300));
    {
      auto shared = std::make_shared<test::RefusingConnection::Shared>();
      shared->refuse_prefix = refused;
      shared->refusal = db::Error(1, "killed");
      const auto conn = test::OpenRefusing(path, shared);
      test::RecordingWindowSystem ws;
      std::vector<std::string> statuses;
      ASSERT_EQ(test::ConvertOnce(*conn, ws, statuses), -1);
    }
    const CliRun resume = RunCli({"convert", "--resume", "-c", SqliteConnectionString(path)});
    EXPECT_EQ(resume.status, 0) << resume.err;
    EXPECT_EQ(Lines(resume.out),
              (std::vector<std::string>{"Starting Conversion", "Completed Conversion (0)",
                                        "Completed Conversion = 0"}));
    EXPECT_EQ(Inspect(path).Tables(), (std::vector<std::string>{"notes", "old_notes"}));
    EXPECT_EQ(Inspect(path).Indexes("notes"),
              (std::vector<std::string>{"ClassID", "NoteID", "Time_stamp"}));
    EXPECT_EQ(RunCli({"verify", "-c", SqliteConnectionString(path)}).status, 0);
  }
}

TEST(Resume, CheckTellsACopyCutShortWithItsCounts) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabase(path, demo::DemoNotes(300));
  CopyPart(path, "NoteID % 3 = 0");
  const CliRun json = RunCli({"check", "--json", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(json.status, 1);
  const QJsonObject report = Json(json.out);
  EXPECT_EQ(report["state"].toString().toStdString(), "copy_cut_short");
  EXPECT_EQ(report["resume"]["rows_in_notes"].toInteger(), 300);
  EXPECT_EQ(report["resume"]["rows_in_new_notes"].toInteger(), 100);
  EXPECT_EQ(report["resume"]["missing"].toInteger(), 200);
  EXPECT_TRUE(report["note_id"]["names_each_row"].toBool());
  const CliRun text = RunCli({"check", "-c", SqliteConnectionString(path)});
  EXPECT_THAT(text.out, HasSubstr("notes holds 300 rows, new_notes 100 of them, and 200 are "
                                  "missing from new_notes"));
  EXPECT_THAT(text.out, HasSubstr("convert --resume"));

  // With a NoteID twice, check names it and says a resume cannot be.
  test::RunSql(path, "UPDATE notes SET NoteID = 2 WHERE NoteID IN (4, 5)");
  const QJsonObject dup = Json(RunCli({"check", "--json", "-c", SqliteConnectionString(path)}).out);
  EXPECT_EQ(dup["state"].toString().toStdString(), "blocked");
  EXPECT_FALSE(dup["note_id"]["names_each_row"].toBool());
  EXPECT_EQ(dup["note_id"]["repeated"]["count"].toInteger(), 1);
  EXPECT_EQ(dup["note_id"]["repeated"]["first_note_ids"].toArray().at(0).toInteger(), 2);
}

}  // namespace
}  // namespace qel
