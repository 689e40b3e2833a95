// convert --resume on the T-SQL test server through FreeTDS: a convert
// killed (SIGKILL) at moments from a table of seeds and resumed ends with
// every row of notes copied once, as verify finds, with batches too and a
// batched resume killed on the way; a refused row gives up its batch in a
// batched resume; a resume is refused, with
// nothing changed, on a NoteID that comes twice and on a new_notes row that
// notes lacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include "cli_process.h"
#include "demo_db.h"
#include "killed_run_tds.h"
#include "support/tds_server.h"
#include "support/test_support.h"
#include "tds_sql.h"

namespace qel {
namespace {

using test::CliRun;
using test::Lines;
using test::RunCli;
using ::testing::HasSubstr;

constexpr std::int64_t kRows = 3000;

// A convert killed at a moment of the seed, then (in some cases) a batched
// resume killed too, then a resume to the end: verify finds every row copied
// once; each kill in a batched copy leaves whole batches.
TEST(TdsResume, AfterAKillAtAnyMomentEveryRowIsCopiedOnce) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  struct Case {
    unsigned seed;
    bool shuffled;
    int batch;           // --batch-size of the convert and the resumes; 1: none
    bool resume_killed;  // a first resume is killed at a moment of the seed too
  };
  const Case cases[] = {{1, false, 1, false}, {2, false, 1, false}, {3, true, 1, false},
                        {4, true, 1, false},  {5, false, 1, false}, {6, true, 50, true},
                        {7, false, 40, true}};
  for (const Case& c : cases) {
    std::mt19937 random(c.seed);
    const std::int64_t kill_at =
        c.seed % 5 == 0 ? 0 : std::uniform_int_distribution<std::int64_t>(1, kRows)(random);
    SCOPED_TRACE("seed " + std::to_string(c.seed) + ", kill at " + std::to_string(kill_at) +
                 (c.shuffled ? ", NoteIDs spread" : "") + ", batch " + std::to_string(c.batch));
    test::MakeKillTestNotes(sql, c.shuffled, kRows);
    std::vector<std::string> batch;
    if (c.batch > 1) batch = {"--batch-size", std::to_string(c.batch)};
    std::vector<std::string> convert = {"convert"};
    convert.insert(convert.end(), batch.begin(), batch.end());
    if (test::KilledAt(sql, server, convert, kill_at)) {
      EXPECT_EQ(test::StoredRows(sql) % c.batch, 0);
    }
    if (c.resume_killed && test::StoredRows(sql) < kRows) {
      const std::int64_t before = test::StoredRows(sql);
      const std::int64_t resume_kill_at =
          std::uniform_int_distribution<std::int64_t>(before + 1, kRows)(random);
      SCOPED_TRACE("resume killed at " + std::to_string(resume_kill_at) + " of " +
                   std::to_string(before));
      std::vector<std::string> resume = {"convert", "--resume"};
      resume.insert(resume.end(), batch.begin(), batch.end());
      if (test::KilledAt(sql, server, resume, resume_kill_at)) {
        EXPECT_EQ((test::StoredRows(sql) - before) % c.batch, 0)
            << test::StoredRows(sql) << " rows";
      }
    }

    std::vector<std::string> resume = {"convert", "--resume"};
    resume.insert(resume.end(), batch.begin(), batch.end());
    resume.insert(resume.end(), {"-c", server.AdoConnectionString()});
    const CliRun run = RunCli(resume);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(Lines(run.out).back(),
                ::testing::AnyOf("Completed Conversion = 0", "Completed Conversion = 1"));
    const CliRun verify = RunCli({"verify", "-c", server.AdoConnectionString()});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_THAT(verify.out, HasSubstr("No difference"));
    EXPECT_EQ(sql.Column("SELECT COUNT(DISTINCT NoteID) FROM notes"),
              std::vector<db::Value>{db::Value::Text(std::to_string(kRows))});
    EXPECT_EQ(sql.Count("notes"), kRows);
    EXPECT_EQ(sql.ColumnType("notes", "NoteText"), "ntext");
  }
  sql.DropConversionTables();
}

TEST(TdsResume, IsRefusedWithNothingChangedWhereItCouldNotCopyEachRowOnce) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  struct Case {
    const char* name;
    const char* change;
    std::string says;
  };
  const Case cases[] = {
      {"NoteID twice in notes", "UPDATE notes SET NoteID = 5 WHERE NoteID IN (9, 12)",
       "1 NoteIDs come more than once (5)"},
      {"a row in new_notes that notes lacks", "INSERT INTO new_notes VALUES (777777, 1, 1.0, N'x')",
       "new_notes holds rows that are not rows of notes, or a row twice (NoteID 777777; 1 in "
       "all)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql.DropConversionTables();
    std::vector<demo::Note> notes;
    for (std::int64_t i = 0; i < 100; ++i) notes.push_back(test::KillTestRow(i, false, kRows));
    sql.CreateNotes(notes);
    sql.Exec(
        "CREATE TABLE new_notes(NoteID INT NOT NULL, ClassID INT NOT NULL, Time_stamp FLOAT(53) "
        "NOT NULL, NoteText NTEXT)");
    sql.Exec(
        "INSERT INTO new_notes SELECT NoteID, ClassID, Time_stamp, N'copied' FROM notes WHERE "
        "NoteID <= 20");
    sql.Exec(c.change);
    const auto before = sql.Query("SELECT NoteID, ClassID FROM new_notes ORDER BY NoteID");
    const CliRun run = RunCli({"convert", "--resume", "-c", server.AdoConnectionString()});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.says));
    EXPECT_THAT(run.err, HasSubstr("Nothing was changed."));
    EXPECT_EQ(sql.Query("SELECT NoteID, ClassID FROM new_notes ORDER BY NoteID"), before);
    EXPECT_THAT(sql.ConversionTables(), ::testing::ElementsAre("new_notes", "notes"));
  }
  sql.DropConversionTables();
}

TEST(TdsResume, ARefusedRowStopsTheCopyAndOnceMendedTheResumeCompletes) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  sql.DropConversionTables();
  std::vector<demo::Note> notes;
  for (std::int64_t i = 0; i < 600; ++i) {
    notes.push_back(test::KillTestRow(i, false, kRows));
    if (i == 400) notes.back().class_id.reset();  // NULL, which new_notes refuses
  }
  sql.CreateNotes(notes);
  const CliRun first = RunCli({"convert", "-c", server.AdoConnectionString()});
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(sql.Count("new_notes"), 400);
  sql.Exec("UPDATE notes SET ClassID = 3 WHERE NoteID = 401");
  const CliRun resume = RunCli({"convert", "--resume", "-c", server.AdoConnectionString()});
  EXPECT_EQ(resume.status, 0) << resume.err;
  EXPECT_EQ(Lines(resume.out).back(), "Completed Conversion = 0");
  EXPECT_THAT(resume.err, HasSubstr("convert: 200 rows copied in "));
  const CliRun verify = RunCli({"verify", "-c", server.AdoConnectionString()});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(sql.Count("notes"), 600);
  sql.DropConversionTables();
}

// A batched resume meets a refused row (NULL ClassID at NoteID 421) in the
// middle of its batch: the batches before it are stored, no row of its own
// batch, and the count told is new_notes' count; once mended, a batched
// resume completes.
TEST(TdsResume, ARefusedRowGivesUpItsBatchAndOnceMendedABatchedResumeCompletes) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  sql.DropConversionTables();
  std::vector<demo::Note> notes;
  for (std::int64_t i = 0; i < 600; ++i) {
    notes.push_back(test::KillTestRow(i, false, kRows));
    if (i == 300 || i == 420) notes.back().class_id.reset();  // NULL, refused by new_notes
  }
  sql.CreateNotes(notes);
  const std::string connection = server.AdoConnectionString();
  EXPECT_EQ(RunCli({"convert", "-c", connection}).status, 1);
  ASSERT_EQ(sql.Count("new_notes"), 300);
  sql.Exec("UPDATE notes SET ClassID = 3 WHERE NoteID = 301");

  // Batches of 50 of the 300 rows left; the third holds NoteID 421 and is
  // refused. (The server may give the mended row 301 last: which rows the
  // batches hold follows the order of the server's reading.)
  const CliRun refused = RunCli({"convert", "--resume", "--batch-size", "50", "-c", connection});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("error: Conversion Failed: "));
  EXPECT_THAT(refused.err, HasSubstr("new_notes holds 400 rows, each batch stored whole"));
  EXPECT_EQ(sql.Column("SELECT COUNT(*) FROM new_notes WHERE NoteID = 421"),
            std::vector<db::Value>{db::Value::Text("0")});
  EXPECT_EQ(sql.Count("new_notes"), 400);

  sql.Exec("UPDATE notes SET ClassID = 3 WHERE NoteID = 421");
  const CliRun resume = RunCli({"convert", "--resume", "--batch-size", "50", "-c", connection});
  EXPECT_EQ(resume.status, 0) << resume.err;
  EXPECT_EQ(Lines(resume.out).back(), "Completed Conversion = 0");
  EXPECT_THAT(resume.err, HasSubstr("convert: 200 rows copied in "));
  const CliRun verify = RunCli({"verify", "-c", connection});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(sql.Count("notes"), 600);
  sql.DropConversionTables();
}

}  // namespace
}  // namespace qel
