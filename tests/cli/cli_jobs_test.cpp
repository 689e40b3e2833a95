// convert --jobs on the embedded engine, whose writer is one at a time: the
// copy stores with one session and reads ahead on another. A convert --jobs 4
// killed (SIGKILL) at moments from a table of seeds, and a resume --jobs 4
// killed too, ends after a last resume --jobs 4 with every row copied once,
// as verify finds row for row; a refused row leaves whole batches, counted
// exactly, and once mended the resume completes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>

#include "cli_process.h"
#include "demo_db.h"
#include "killed_run.h"
#include "online_waits.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::CliRun;
using test::Inspect;
using test::Lines;
using test::RunCli;
using test::SqliteConnectionString;
using test::TempDir;
using ::testing::HasSubstr;

constexpr std::int64_t kRows = 20000;

std::vector<std::int64_t> Ids(const std::string& path, const std::string& table) {
  std::vector<std::int64_t> ids;
  for (const db::Value& v : Inspect(path).Column(table, "NoteID")) ids.push_back(v.AsInteger());
  std::sort(ids.begin(), ids.end());
  return ids;
}

void ExpectEveryRowOnce(const std::string& path, std::int64_t rows) {
  const CliRun verify = RunCli({"verify", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_THAT(verify.out, HasSubstr("No difference"));
  std::vector<std::int64_t> expected(static_cast<std::size_t>(rows));
  for (std::int64_t i = 0; i < rows; ++i) expected[static_cast<std::size_t>(i)] = i + 1;
  EXPECT_EQ(Ids(path, "notes"), expected);
  EXPECT_EQ(Inspect(path).Tables(), (std::vector<std::string>{"notes", "old_notes"}));
}

TEST(Jobs, AfterAKillAtAnyMomentEveryRowIsCopiedOnce) {
  struct Case {
    unsigned seed;
    bool shuffled;
    int batch;  // --batch-size; 0: auto
    bool resume_killed;
  };
  const Case cases[] = {{1, false, 50, false}, {2, true, 50, true},   {3, false, 0, true},
                        {4, true, 40, true},   {5, false, 50, false}, {6, true, 0, false},
                        {7, false, 80, true}};
  int cut_in_the_copy = 0;
  for (const Case& c : cases) {
    std::mt19937 random(c.seed);
    const std::int64_t kill_at =
        c.seed % 5 == 0 ? 0 : std::uniform_int_distribution<std::int64_t>(1, kRows)(random);
    SCOPED_TRACE("seed " + std::to_string(c.seed) + ", kill at " + std::to_string(kill_at) +
                 (c.shuffled ? ", NoteIDs spread" : "") + ", batch " + std::to_string(c.batch));
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(
        path, kRows, [&](std::int64_t i) { return test::KilledRunRow(i, c.shuffled, kRows); });
    const std::vector<std::string> options = {"--jobs", "4", "--batch-size",
                                              c.batch > 0 ? std::to_string(c.batch) : "auto"};
    std::vector<std::string> convert = {"convert"};
    convert.insert(convert.end(), options.begin(), options.end());
    if (test::KilledAt(path, convert, kill_at) && test::StoredRows(path) < kRows) {
      ++cut_in_the_copy;
      // One session: whole batches of the size asked.
      if (c.batch > 0) {
        EXPECT_EQ(test::StoredRows(path) % c.batch, 0) << test::StoredRows(path) << " rows";
      }
    }
    if (c.resume_killed && test::StoredRows(path) < kRows) {
      const std::int64_t before = test::StoredRows(path);
      const std::int64_t resume_kill_at =
          std::uniform_int_distribution<std::int64_t>(before + 1, kRows)(random);
      SCOPED_TRACE("resume killed at " + std::to_string(resume_kill_at));
      std::vector<std::string> resume = {"convert", "--resume"};
      resume.insert(resume.end(), options.begin(), options.end());
      if (test::KilledAt(path, resume, resume_kill_at) && c.batch > 0) {
        EXPECT_EQ((test::StoredRows(path) - before) % c.batch, 0)
            << test::StoredRows(path) << " rows";
      }
    }
    std::vector<std::string> resume = {"convert", "--resume"};
    resume.insert(resume.end(), options.begin(), options.end());
    resume.insert(resume.end(), {"-c", SqliteConnectionString(path)});
    const CliRun run = RunCli(resume);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(Lines(run.out).back(),
                ::testing::AnyOf("Completed Conversion = 0", "Completed Conversion = 1"));
    ExpectEveryRowOnce(path, kRows);
  }
  EXPECT_GE(cut_in_the_copy, 2) << "too few kills landed in the copy";
}

// Each row of `table` as text: rowid, and each column's storage class and
// value (bodies in hex).
std::vector<std::string> RowsAsText(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  const std::string sql =
      "SELECT rowid, NoteID, typeof(ClassID), ClassID, typeof(Time_stamp), Time_stamp, "
      "typeof(NoteText), hex(NoteText) FROM " +
      table + " ORDER BY rowid";
  std::vector<std::string> rows;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row += std::string(t ? reinterpret_cast<const char*>(t) : "NULL") + "|";
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// --jobs reads notes by one statement on the embedded engine: what it stores
// is, row for row, what a batched convert stores, odd values of the engine's
// own included (a fraction or a text where a number is declared, a text
// where bytes are, an empty body, a lone surrogate), and a number where the
// body should be is refused as there.
TEST(Jobs, OnTheEmbeddedEngineStoresWhatABatchedConvertStores) {
  TempDir dir;
  const std::string made = dir.File("made.db");
  test::RunSql(made,
               "CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText IMAGE);"
               "INSERT INTO notes VALUES (1, 1.5, 1.0, X'68006900'), (2, 'abc', 2.0, X'7800'),"
               "(3, '7', 3, X'7900'), (4, 4, '2.5', X'7A00'), (5, 5, 5.5, 'text'),"
               "(6, 6, 6.0, X''), (7, 7, 7.0, NULL), (8, 1099511627776, 8.0, X'00D8'),"
               "(9, 9, 9.5, X'3DD800DE');");
  std::vector<std::vector<std::string>> results;
  for (const std::vector<std::string>& options : {std::vector<std::string>{"--batch-size", "3"},
                                                  {"--jobs", "2", "--batch-size", "3"},
                                                  {"--jobs", "4"}}) {
    const std::string path = dir.File("run" + std::to_string(results.size()) + ".db");
    std::filesystem::copy_file(made, path);
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-c", SqliteConnectionString(path)});
    const CliRun run = RunCli(args);
    ASSERT_EQ(run.status, 0) << run.err;
    results.push_back(RowsAsText(path, "notes"));
  }
  ASSERT_EQ(results[0].size(), 9u);
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);

  test::RunSql(made, "UPDATE notes SET NoteText = 12345 WHERE NoteID = 5");
  std::vector<CliRun> refused;
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--batch-size", "3"}, {"--jobs", "2", "--batch-size", "3"}}) {
    const std::string path = dir.File("refused" + std::to_string(refused.size()) + ".db");
    std::filesystem::copy_file(made, path);
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-c", SqliteConnectionString(path)});
    refused.push_back(RunCli(args));
    EXPECT_EQ(refused.back().status, 1);
  }
  EXPECT_THAT(refused[0].err, HasSubstr("Conversion Failed: cannot open value of type integer"));
  EXPECT_EQ(refused[1].err, refused[0].err);
}

TEST(Jobs, ARefusedRowGivesUpItsBatchAndOnceMendedTheResumeCompletes) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, 600, [&](std::int64_t i) {
    demo::Note note = test::KilledRunRow(i, false, kRows);
    if (i == 420) note.class_id.reset();  // NULL, refused by new_notes
    return note;
  });
  const std::string connection = SqliteConnectionString(path);
  const CliRun refused = RunCli({"convert", "--jobs", "4", "--batch-size", "50", "-c", connection});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("new_notes holds 400 rows, each batch stored whole"));
  EXPECT_EQ(test::StoredRows(path), 400);
  test::RunSql(path, "UPDATE notes SET ClassID = 3 WHERE NoteID = 421");
  const CliRun resume =
      RunCli({"convert", "--resume", "--jobs", "4", "--batch-size", "50", "-c", connection});
  EXPECT_EQ(resume.status, 0) << resume.err;
  EXPECT_EQ(Lines(resume.out).back(), "Completed Conversion = 0");
  EXPECT_THAT(resume.err, HasSubstr("convert: 200 rows copied in "));
  ExpectEveryRowOnce(path, 600);
}

}  // namespace
}  // namespace qel
