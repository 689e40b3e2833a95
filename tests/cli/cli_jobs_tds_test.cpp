// convert --jobs on the T-SQL test server through FreeTDS: a convert --jobs 4
// killed (SIGKILL) at moments from a table of seeds, and a resume --jobs 4
// killed too, ends after a last resume --jobs 4 with every row of notes
// copied once, as verify finds row for row; a refused row in one session
// leaves the other sessions' batches, the count told is new_notes' own, and
// once mended a resume --jobs 4 completes; convert --online --jobs 4 beside a
// writer ends with notes holding the writer's record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <regex>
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

void ExpectEveryRowOnce(test::TdsSql& sql, const test::TdsServer& server, std::int64_t rows) {
  const CliRun verify = RunCli({"verify", "-c", server.AdoConnectionString()});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_THAT(verify.out, HasSubstr("No difference"));
  EXPECT_EQ(sql.Column("SELECT COUNT(DISTINCT NoteID) FROM notes"),
            std::vector<db::Value>{db::Value::Text(std::to_string(rows))});
  EXPECT_EQ(sql.Count("notes"), rows);
  EXPECT_EQ(sql.ColumnType("notes", "NoteText"), "ntext");
}

// A convert --jobs 4 killed at a moment of the seed, then (in some cases) a
// resume --jobs 4 killed too, then a resume --jobs 4 to the end: verify finds
// every row copied once. Each session's share of the convert (750 rows) is
// a multiple of the batch, so each kill of the convert leaves whole batches.
TEST(TdsJobs, AfterAKillAtAnyMomentEveryRowIsCopiedOnce) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  struct Case {
    unsigned seed;
    bool shuffled;
    int batch;           // --batch-size; 0: auto
    bool resume_killed;  // a first resume is killed at a moment of the seed too
  };
  const Case cases[] = {{1, false, 50, false}, {2, true, 50, true},   {3, false, 30, true},
                        {4, true, 0, true},    {5, false, 50, false}, {6, true, 25, true}};
  int cut_in_the_copy = 0;
  for (const Case& c : cases) {
    std::mt19937 random(c.seed);
    const std::int64_t kill_at =
        c.seed % 5 == 0 ? 0 : std::uniform_int_distribution<std::int64_t>(1, kRows)(random);
    SCOPED_TRACE("seed " + std::to_string(c.seed) + ", kill at " + std::to_string(kill_at) +
                 (c.shuffled ? ", NoteIDs spread" : "") + ", batch " + std::to_string(c.batch));
    test::MakeKillTestNotes(sql, c.shuffled, kRows);
    std::vector<std::string> options = {"--jobs", "4", "--batch-size",
                                        c.batch > 0 ? std::to_string(c.batch) : "auto"};
    std::vector<std::string> convert = {"convert"};
    convert.insert(convert.end(), options.begin(), options.end());
    if (test::KilledAt(sql, server, convert, kill_at) && test::StoredRows(sql) < kRows) {
      ++cut_in_the_copy;
      if (c.batch > 0) {
        EXPECT_EQ(test::StoredRows(sql) % c.batch, 0) << test::StoredRows(sql) << " rows";
      }
    }
    if (c.resume_killed && test::StoredRows(sql) < kRows) {
      const std::int64_t before = test::StoredRows(sql);
      const std::int64_t resume_kill_at =
          std::uniform_int_distribution<std::int64_t>(before + 1, kRows)(random);
      SCOPED_TRACE("resume killed at " + std::to_string(resume_kill_at) + " of " +
                   std::to_string(before));
      std::vector<std::string> resume = {"convert", "--resume"};
      resume.insert(resume.end(), options.begin(), options.end());
      test::KilledAt(sql, server, resume, resume_kill_at);
    }
    std::vector<std::string> resume = {"convert", "--resume"};
    resume.insert(resume.end(), options.begin(), options.end());
    resume.insert(resume.end(), {"-c", server.AdoConnectionString()});
    const CliRun run = RunCli(resume);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(Lines(run.out).back(),
                ::testing::AnyOf("Completed Conversion = 0", "Completed Conversion = 1"));
    ExpectEveryRowOnce(sql, server, kRows);
  }
  EXPECT_GE(cut_in_the_copy, 2) << "too few kills landed in the copy";
  sql.DropConversionTables();
}

// The rows new_notes holds by the closing note of a failed run.
std::int64_t HeldByTheNote(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex("new_notes holds ([0-9]+) rows, each batch stored"))) {
    return -1;
  }
  return std::stoll(m[1]);
}

// A refused row (a NULL ClassID at NoteID 421) in the third of four
// sessions (shares of 150 rows, batches of 50): its batch 401-450 is not
// stored, the batches the sessions stored stay, whole, and the count told is
// new_notes' own; once mended, a resume --jobs 4 completes.
TEST(TdsJobs, ARefusedRowInOneSessionLeavesTheOthersBatchesAndTheResumeCompletes) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  sql.DropConversionTables();
  std::vector<demo::Note> notes;
  for (std::int64_t i = 0; i < 600; ++i) {
    notes.push_back(test::KillTestRow(i, false, kRows));
    if (i == 420) notes.back().class_id.reset();  // NULL, refused by new_notes
  }
  sql.CreateNotes(notes);
  const std::string connection = server.AdoConnectionString();
  const CliRun refused = RunCli({"convert", "--jobs", "4", "--batch-size", "50", "-c", connection});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("error: Conversion Failed: "));
  const std::int64_t held = sql.Count("new_notes");
  EXPECT_EQ(HeldByTheNote(refused.err), held) << refused.err;
  EXPECT_EQ(held % 50, 0);
  EXPECT_GE(held, 100);  // the refusing session's first two batches
  EXPECT_EQ(sql.Column("SELECT COUNT(*) FROM new_notes WHERE NoteID BETWEEN 401 AND 450"),
            std::vector<db::Value>{db::Value::Text("0")});
  EXPECT_EQ(sql.Column("SELECT COUNT(*) FROM new_notes WHERE NoteID BETWEEN 301 AND 400"),
            std::vector<db::Value>{db::Value::Text("100")});

  sql.Exec("UPDATE notes SET ClassID = 3 WHERE NoteID = 421");
  const CliRun resume =
      RunCli({"convert", "--resume", "--jobs", "4", "--batch-size", "50", "-c", connection});
  EXPECT_EQ(resume.status, 0) << resume.err;
  EXPECT_EQ(Lines(resume.out).back(), "Completed Conversion = 0");
  EXPECT_THAT(resume.err, HasSubstr("convert: " + std::to_string(600 - held) + " rows copied in "));
  ExpectEveryRowOnce(sql, server, 600);
  sql.DropConversionTables();
}

// Ctrl-C during a convert --jobs 4: each session stores its batch in hand
// and stops; the count told is new_notes' own, and a resume --jobs 4 goes on.
TEST(TdsJobs, CtrlCStoresEachSessionsBatchInHandAndTellsTheCountExactly) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  test::MakeKillTestNotes(sql, false, kRows);
  // At 2,000 rows a second the copy of 3,000 rows lasts over a second past
  // the 300 waited for: the stop lands in it, however busy the machine.
  test::CliProcess program({"convert", "--jobs", "4", "--batch-size", "50", "--max-rate", "2000",
                            "-c", server.AdoConnectionString()});
  ASSERT_TRUE(test::WaitUntil([&] { return test::StoredRows(sql) >= 300; }));
  kill(program.pid(), SIGINT);
  const CliRun run = program.Wait(std::chrono::seconds(120));
  EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
  const std::int64_t held = test::StoredRows(sql);
  EXPECT_THAT(run.err, HasSubstr("Stopped by Ctrl-C: new_notes holds " + std::to_string(held) +
                                 " rows and notes is unchanged."));
  EXPECT_LT(held, kRows);
  EXPECT_EQ(sql.ConversionTables(), (std::vector<std::string>{"new_notes", "notes"}));
  const CliRun resume =
      RunCli({"convert", "--resume", "--jobs", "4", "-c", server.AdoConnectionString()});
  EXPECT_EQ(resume.status, 0) << resume.err;
  EXPECT_THAT(resume.err, HasSubstr("convert: " + std::to_string(kRows - held) + " rows copied"));
  ExpectEveryRowOnce(sql, server, kRows);
  sql.DropConversionTables();
}

// A plain convert --jobs: the service's texts and result, every row once,
// and a NoteID that does not name each row refused before anything changes.
TEST(TdsJobs, ConvertsWithTheServicesTextsAndRefusesANoteIdThatDoesNotNameEachRow) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  test::MakeKillTestNotes(sql, true, 1000);
  const std::string connection = server.AdoConnectionString();
  const CliRun run = RunCli({"convert", "--jobs", "3", "--stats", "-c", connection});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> out = Lines(run.out);
  EXPECT_EQ(out.front(), "Starting Conversion");
  EXPECT_EQ(std::count(out.begin(), out.end(), "Processed 1000 notes..."), 1);
  EXPECT_EQ(out.back(), "Completed Conversion = 0");
  EXPECT_THAT(run.err, HasSubstr("convert: 1000 rows copied in "));
  EXPECT_THAT(run.err, HasSubstr("convert --stats: the copy 1000 rows in "));
  EXPECT_THAT(run.err, HasSubstr("by 3 sessions"));
  ExpectEveryRowOnce(sql, server, 1000);

  test::MakeKillTestNotes(sql, false, 100);
  sql.Exec("UPDATE notes SET NoteID = 5 WHERE NoteID = 9");
  const CliRun refused = RunCli({"convert", "--jobs", "2", "-c", connection});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("convert --jobs splits the copy by NoteID"));
  EXPECT_THAT(sql.ConversionTables(), ::testing::ElementsAre("notes"));
  sql.DropConversionTables();
}

}  // namespace
}  // namespace qel
