// convert held back by the throttle query on the T-SQL server (reading a
// table the test flips), in a batched and an online run: the copy stops
// after the batch in hand while the query returns non-zero and goes on at
// 0; --max-log-used and --max-replica-lag refused, naming the view the
// server lacks, with nothing created; check's facts of the log.
//
// The test server has neither sys.dm_db_log_space_usage nor the
// availability views: the watching of the log in use and of the replicas'
// lag while they are above their limits cannot run here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli_process.h"
#include "control_client.h"
#include "engine/server_signals.h"
#include "support/tds_server.h"
#include "support/test_support.h"
#include "tds_sql.h"

namespace qel {
namespace {

using test::CliProcess;
using test::CliRun;
using test::RunCli;
using test::TempDir;
using ::testing::HasSubstr;

void Make(test::TdsSql& sql, int rows) {
  sql.Exec("IF OBJECT_ID('qel_notes_changes') IS NOT NULL DROP TABLE qel_notes_changes");
  sql.Exec("IF OBJECT_ID('load_flag') IS NOT NULL DROP TABLE load_flag");
  sql.DropConversionTables();
  sql.Exec("CREATE TABLE notes (NoteID INT, ClassID INT, Time_stamp FLOAT(53), NoteText IMAGE)");
  for (int at = 0; at < rows; at += 200) {
    std::string insert = "INSERT INTO notes VALUES ";
    for (int i = at; i < std::min(rows, at + 200); ++i) {
      insert += (i == at ? "(" : ",(") + std::to_string(i + 1) + "," + std::to_string(i % 5) + "," +
                std::to_string(40000 + i) + ",0x41004200)";
    }
    sql.Exec(insert);
  }
}

using test::Command;
using test::HeldSeconds;
using test::StatusRows;

class TdsThrottleQuery : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(TdsThrottleQuery, HoldsTheCopyWhileNonZeroAndLetsItGoAtZero) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  Make(sql, 3000);
  sql.Exec("CREATE TABLE load_flag (busy INT)");
  sql.Exec("INSERT INTO load_flag VALUES (0)");
  TempDir dir;
  const std::string sock = dir.File("ctl");
  std::vector<std::string> args = {
      "convert",          "--max-rate", "600", "--throttle-query", "SELECT busy FROM load_flag",
      "--control-socket", sock};
  args.insert(args.end(), GetParam().begin(), GetParam().end());
  args.insert(args.end(), {"-c", server.AdoConnectionString()});
  CliProcess program(args);
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        const std::string s = Command(sock, "status");
        return s.find("phase: copy") != std::string::npos && StatusRows(s) >= 300;
      },
      std::chrono::seconds(120)));
  sql.Exec("UPDATE load_flag SET busy = 1");
  ASSERT_TRUE(program.ReadErrUntil("convert: paused in the copy: the throttle query returned 1",
                                   std::chrono::seconds(60)));
  const std::int64_t held = sql.Count("new_notes");
  EXPECT_LT(held, 3000);
  EXPECT_EQ(StatusRows(Command(sock, "status")), held);
  // Still held a second later: nothing more was stored.
  ASSERT_TRUE(
      test::WaitUntil([&] { return HeldSeconds(Command(sock, "status"), "returned 1") >= 1.0; },
                      std::chrono::seconds(60)));
  EXPECT_EQ(sql.Count("new_notes"), held);
  sql.Exec("UPDATE load_flag SET busy = 0");
  const CliRun run = program.Wait(std::chrono::seconds(120));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("convert: the copy goes on after a pause of"));
  EXPECT_EQ(sql.Count("notes"), 3000);
  EXPECT_EQ(sql.ColumnType("notes", "NoteText"), "ntext");
  EXPECT_EQ(RunCli({"verify", "-c", server.AdoConnectionString()}).status, 0);
  // The indexes, built before the copy in an online run, are seen as the
  // swap's: check finds notes converted, a resume has nothing to do.
  EXPECT_EQ(sql.IndexedColumns("notes"),
            (std::vector<std::string>{"classid", "noteid", "time_stamp"}));
  EXPECT_THAT(RunCli({"check", "-c", server.AdoConnectionString()}).out,
              HasSubstr("State: converted"));
  const CliRun again = RunCli({"convert", "--resume", "-c", server.AdoConnectionString()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("already text"));
  sql.Exec("DROP TABLE load_flag");
}

INSTANTIATE_TEST_SUITE_P(Runs, TdsThrottleQuery,
                         ::testing::Values(std::vector<std::string>{"--batch-size", "50"},
                                           std::vector<std::string>{"--online"}),
                         [](const auto& info) {
                           return info.param[0] == "--online" ? "Online" : "Batched";
                         });

// The server lacks the views: each option is refused before anything is
// created, naming the view. So is a pause or throttle with --jobs, whose
// sessions it would not reach.
TEST(TdsServerSignals, AreRefusedWhereTheServerLacksTheirViewsWithNothingCreated) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  Make(sql, 20);
  struct Case {
    std::vector<std::string> options;
    std::string says;
  };
  const std::string log_view =
      "--max-log-used needs sys.dm_db_log_space_usage, which this server does not answer";
  const std::string jobs = "do not reach the sessions of --jobs on a server";
  for (const Case& c : std::vector<Case>{
           {{"--max-log-used", "80", "--batch-size", "50"}, log_view},
           {{"--max-log-used", "80", "--online"}, log_view},
           {{"--pause-file", "/nonexistent/pause", "--jobs", "2"}, jobs},
           {{"--throttle-query", "SELECT 0", "--jobs", "2", "--resume"}, jobs},
           {{"--pause-file", "/nonexistent/pause", "--jobs", "2", "--online"}, jobs},
       }) {
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-c", server.AdoConnectionString()});
    const CliRun run = RunCli(args);
    EXPECT_EQ(run.status, 1) << c.options[0] << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.says));
    EXPECT_THAT(run.err, HasSubstr("Nothing was changed."));
    EXPECT_EQ(sql.ConversionObjects(), std::vector<std::string>{"table notes"});
  }
  // The test server has the replicas' view, empty: no replica to watch.
  const CliRun lag = RunCli(
      {"convert", "--max-replica-lag", "30", "--resume", "-c", server.AdoConnectionString()});
  EXPECT_EQ(lag.status, 1) << lag.err;
  EXPECT_THAT(lag.err, HasSubstr("--max-replica-lag needs a secondary replica of this database in "
                                 "sys.dm_hadr_database_replica_states, which lists none"));
  EXPECT_EQ(sql.ConversionObjects(), std::vector<std::string>{"table notes"});
}

// The statements of the watchers and of check, run as far as the test
// server has their views: the replicas' lag (no replica: NULL) and the
// facts of the log; the log in use is not there.
TEST(TdsServerSignals, TheStatementsRunWhereTheServerHasTheirViews) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  EXPECT_EQ(sql.Column(engine::kReplicaLagQuery), std::vector<db::Value>{db::Value()});
  EXPECT_EQ(sql.Column(engine::kReplicasQuery), std::vector<db::Value>{db::Value::Text("0")});
  const auto facts = sql.Query(engine::kLogFactsQuery);
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0][0], db::Value::Text("FULL"));
  EXPECT_EQ(facts[0][1].kind(), db::Value::Kind::kText);
  EXPECT_THROW(sql.Query(engine::kLogUsedQuery), std::runtime_error);
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// check tells the recovery model, what the reuse of the log waits for, and
// the room the copy takes with what to do about it.
TEST(TdsCheckSpace, TellsTheLogAndTheRoomTheCopyTakes) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  Make(sql, 400);
  const CliRun text = RunCli({"check", "-c", server.AdoConnectionString()});
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_THAT(text.out, HasSubstr("Log: recovery model FULL, reuse waits for "));
  EXPECT_THAT(text.out, HasSubstr("Space: The copy needs about "));
  EXPECT_THAT(text.out, HasSubstr("Take log backups during the run"));
  EXPECT_THAT(text.out, HasSubstr("--max-log-used PERCENT"));
  const CliRun json = RunCli({"check", "--json", "-c", server.AdoConnectionString()});
  EXPECT_THAT(json.out, HasSubstr("\"recovery_model\":\"FULL\""));
  EXPECT_THAT(json.out, HasSubstr("\"log_used_percent\":null"));
  EXPECT_EQ(sql.ConversionObjects(), std::vector<std::string>{"table notes"});
}

}  // namespace
}  // namespace qel
