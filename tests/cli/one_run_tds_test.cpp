// One run at a time on the T-SQL server, and the capture of a NoteID wider
// than the converted table's: a second run refuses at once while a first
// one lives, naming it, and changes nothing; the session of a run killed
// with SIGKILL takes its lock with it; a notes whose NoteIDs new_notes
// cannot hold is refused before anything is created; a BIGINT NoteID that
// the application writes during the run is taken by the capture (the
// application's insert is not refused) and the run says what stops it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_objects.h"
#include "cli_process.h"
#include "killed_run_tds.h"
#include "online_waits.h"
#include "support/tds_server.h"
#include "support/test_support.h"
#include "tds_sql.h"

namespace qel {
namespace {

using test::CliRun;
using test::Lines;
using test::RunCli;
using test::TempDir;
using ::testing::HasSubstr;

using test::kCapturingObjects;
using test::kConvertedObjects;
// The tables and triggers of the conversion and of the capture, sorted.
std::vector<std::string> Objects(test::TdsSql& sql) { return sql.ConversionObjects(); }

// notes with `rows` rows (NoteID of `id_type`, from `first_id`), and the
// capture of an earlier run taken away.
void Make(test::TdsSql& sql, int rows, const std::string& id_type = "INT", long long first_id = 1) {
  sql.Exec("IF OBJECT_ID('qel_notes_changes') IS NOT NULL DROP TABLE qel_notes_changes");
  sql.DropConversionTables();
  sql.Exec("CREATE TABLE notes (NoteID " + id_type +
           ", ClassID INT, Time_stamp FLOAT(53), NoteText IMAGE)");
  for (int at = 0; at < rows; at += 200) {
    std::string insert = "INSERT INTO notes VALUES ";
    for (int i = at; i < std::min(rows, at + 200); ++i) {
      insert += (i == at ? "(" : ",(") + std::to_string(first_id + i) + "," +
                std::to_string(i % 5) + "," + std::to_string(40000 + i) + ",0x41004200)";
    }
    sql.Exec(insert);
  }
}

// An online run held at its postponed cut-over, the capture running; its end.
CliRun Finish(test::PostponedOnlineRun& run) {
  run.LetCutOver();
  return run.program().Wait(std::chrono::seconds(120));
}

using test::RunLockFree;

TEST(TdsOneRun, ASecondRunRefusesAtOnceNamingTheFirstAndAKilledRunLeavesNoLock) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  Make(sql, 300);
  const std::string cs = server.AdoConnectionString();
  TempDir dir;
  test::PostponedOnlineRun first(dir.File("postpone"), cs);
  ASSERT_TRUE(first.waiting());
  // The holder is named from the server's list of sessions, which the test
  // server may leave a session out of, for a while, as many come and go;
  // then the refusal names no process. Where the session is listed before
  // and after the run, the run names it.
  const std::string named =
      "another run is in progress on this database: convert --online "
      "(process " +
      std::to_string(first.program().pid()) + " on ";
  const std::string unnamed =
      "another run is in progress on this database: a run of this program. One run at a time";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"convert", "-c", cs},
           {"convert", "--resume", "-c", cs},
           {"convert", "--online", "--resume", "-c", cs},
       }) {
    SCOPED_TRACE(args[1]);
    const bool listed_before = sql.SessionsOf(first.program().pid()) > 0;
    const CliRun run = RunCli(args);
    const bool listed = listed_before && sql.SessionsOf(first.program().pid()) > 0;
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    if (listed || run.err.find(unnamed) == std::string::npos) {
      EXPECT_THAT(run.err, HasSubstr(named));
      EXPECT_THAT(run.err, HasSubstr("(the server's clock))"));
    }
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Objects(sql), kCapturingObjects);
  }
  ::kill(first.program().pid(), SIGKILL);
  EXPECT_EQ(first.program().Wait(std::chrono::seconds(30)).status, 128 + SIGKILL);
  ASSERT_TRUE(RunLockFree(cs, std::chrono::seconds(30)));
  const CliRun run = RunCli({"convert", "--online", "--resume", "-c", cs});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Objects(sql), kConvertedObjects);
  EXPECT_EQ(sql.Count("notes"), 300);
}

TEST(TdsOneRun, ANoteIdThatNewNotesCannotHoldIsRefusedBeforeAnythingIsCreated) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  Make(sql, 50, "BIGINT", 2999999990LL);
  const CliRun run = RunCli({"convert", "--online", "-c", server.AdoConnectionString()});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("new_notes would not take every row of notes"));
  EXPECT_THAT(run.err, HasSubstr("50 rows hold NoteID 2999999990, NoteID 2999999991"));
  EXPECT_THAT(run.err, HasSubstr("Nothing was changed."));
  EXPECT_EQ(Objects(sql), std::vector<std::string>{"table notes"});
}

TEST(TdsOneRun, TheCaptureTakesAnyNoteIdTheApplicationWrites) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  Make(sql, 100, "BIGINT");
  TempDir dir;
  test::PostponedOnlineRun run(dir.File("postpone"), server.AdoConnectionString());
  ASSERT_TRUE(run.waiting());
  // The application's own insert, beyond what an INT holds: not refused.
  sql.Exec("INSERT INTO notes VALUES (3000000001, 1, 2, 0x41004200)");
  EXPECT_EQ(sql.Count("notes"), 101);
  const CliRun failed = Finish(run);
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_THAT(failed.err, HasSubstr("notes is unchanged and the capture goes on"));
  EXPECT_EQ(Objects(sql), kCapturingObjects);
  sql.Exec("DELETE FROM notes WHERE NoteID = 3000000001");
  const CliRun resumed =
      RunCli({"convert", "--online", "--resume", "-c", server.AdoConnectionString()});
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_EQ(Objects(sql), kConvertedObjects);
  EXPECT_EQ(sql.Count("notes"), 100);
}

}  // namespace
}  // namespace qel
