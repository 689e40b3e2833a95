// convert --online --revertible, revert and finish on the T-SQL server
// through FreeTDS, while another process (online_writer_tds) writes notes,
// text once notes is converted and bytes again once revert has swapped the
// byte table back, and keeps its own record of what every row must hold:
// after revert (also after a kill, then revert again) notes is the byte
// table and holds that record row for row, and a later convert --online
// gives the texts back; finish, also after a kill, leaves nothing of the
// reverse capture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "cli_process.h"
#include "killed_run_tds.h"
#include "online_record.h"
#include "support/tds_server.h"
#include "support/test_support.h"
#include "tds_sql.h"
#include "writer_process_tds.h"

namespace qel {
namespace {

using test::CliRun;
using test::RunCli;
using test::TempDir;
using ::testing::HasSubstr;

constexpr std::int64_t kRows = 1000;
constexpr int kRate = 250;  // writes a second

// notes with kRows rows, its bodies in an IMAGE column (NULL and empty ones
// among them), and what an earlier case left taken away.
void Make(test::TdsSql& sql) {
  test::MakeWriterNotes(sql, kRows,
                        {"qel_notes_revert_changes", "qel_notes_revert_window", "reverted_notes"});
}

// Ours and the conversion's tables and triggers, sorted.
std::vector<std::string> Objects(test::TdsSql& sql) {
  std::vector<std::string> names;
  for (const db::Value& v : sql.Column(
           "SELECT CASE type WHEN 'TR' THEN 'trigger ' ELSE 'table ' END + name FROM sys.objects "
           "WHERE type IN ('U', 'TR') AND (name IN ('notes', 'new_notes', 'old_notes', "
           "'reverted_notes') OR name LIKE 'qel[_]notes[_]revert%') ORDER BY 1")) {
    names.push_back(v.AsText());
  }
  return names;
}

std::int64_t Number(test::TdsSql& sql, const std::string& query) {
  try {
    return std::stoll(sql.Column(query).at(0).AsText());
  } catch (const std::exception&) {
    return -1;
  }
}

// Waits until `query` gives at least `n` (true), for at most a minute.
bool WaitFor(test::TdsSql& sql, const std::string& query, std::int64_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Number(sql, query) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

using Record = test::TdsWriterRecord;
using Writer = test::TdsWriterProcess;

const std::vector<std::string> kWindowObjects = {"table notes",
                                                 "table old_notes",
                                                 "table qel_notes_revert_changes",
                                                 "table qel_notes_revert_window",
                                                 "trigger qel_notes_revert_delete",
                                                 "trigger qel_notes_revert_insert",
                                                 "trigger qel_notes_revert_update"};

// The writer writes text after the revertible cut-over and goes on during
// revert, which is let run, or killed at a moment drawn from the seed and
// given again; afterwards notes is the byte table with the record, and a
// later convert --online gives the texts back.
TEST(TdsRevert, NotesHoldsWhatTheWriterWroteSinceTheCutOverAlsoAfterAKill) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  struct Case {
    unsigned seed;
    bool kill;
  };
  const Case cases[] = {{1, false}, {2, true}, {3, true}};
  for (const Case& c : cases) {
    std::mt19937 random(c.seed);
    const int kill_ms = std::uniform_int_distribution<int>(0, 1500)(random);
    SCOPED_TRACE("seed " + std::to_string(c.seed) +
                 (c.kill ? ", kill after " + std::to_string(kill_ms) + " ms" : ""));
    TempDir dir;
    Make(sql);
    Writer writer(server, dir, c.seed, kRate);
    const CliRun run =
        RunCli({"convert", "--online", "--revertible", "-c", server.AdoConnectionString()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Objects(sql), kWindowObjects);
    ASSERT_TRUE(WaitFor(sql, "SELECT COUNT(*) FROM qel_notes_revert_changes", 100));
    const std::vector<std::string> args = {"revert", "-c", server.AdoConnectionString()};
    if (c.kill) {
      test::CliProcess program(args);
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_ms));
      kill(program.pid(), SIGKILL);
      program.Wait();
      // The server lets the killed run go once it has ended its session.
      ASSERT_TRUE(test::RunLockFree(server.AdoConnectionString(), std::chrono::seconds(60)));
    }
    const CliRun reverted = RunCli(args);
    ASSERT_EQ(reverted.status, 0) << reverted.out << reverted.err;
    const std::int64_t max_id = Number(sql, "SELECT MAX(NoteID) FROM notes");
    EXPECT_TRUE(WaitFor(sql, "SELECT MAX(NoteID) FROM notes", max_id + 1));
    const Record rec = writer.Stop();
    EXPECT_EQ(rec.refused, 0);
    EXPECT_GT(rec.converted, 0);
    EXPECT_EQ(Objects(sql), (std::vector<std::string>{"table notes", "table reverted_notes"}));
    EXPECT_EQ(sql.ColumnType("notes", "NoteText"), "image");
    test::ExpectSameRows(test::DumpNotes(server, dir), rec.rows);
    const CliRun again = RunCli({"convert", "--online", "-c", server.AdoConnectionString()});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(sql.ColumnType("notes", "NoteText"), "ntext");
    test::ExpectSameRows(test::DumpNotes(server, dir), rec.rows);
  }
}

// finish, killed at a moment drawn from the seed, then finish again:
// nothing of the reverse capture is left; notes and old_notes stay.
TEST(TdsRevert, FinishLeavesNothingOfOursAlsoAfterAKill) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  for (const unsigned seed : {11u, 12u}) {
    std::mt19937 random(seed);
    const int kill_ms = std::uniform_int_distribution<int>(0, 400)(random);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", kill after " + std::to_string(kill_ms) +
                 " ms");
    TempDir dir;
    Make(sql);
    ASSERT_EQ(
        RunCli({"convert", "--online", "--revertible", "-c", server.AdoConnectionString()}).status,
        0);
    {
      test::CliProcess program({"finish", "-c", server.AdoConnectionString()});
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_ms));
      kill(program.pid(), SIGKILL);
      program.Wait();
      // The server lets the killed run go once it has ended its session.
      ASSERT_TRUE(test::RunLockFree(server.AdoConnectionString(), std::chrono::seconds(60)));
    }
    const CliRun again = RunCli({"finish", "-c", server.AdoConnectionString()});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(Objects(sql), (std::vector<std::string>{"table notes", "table old_notes"}));
    const CliRun check = RunCli({"check", "-c", server.AdoConnectionString()});
    EXPECT_THAT(check.out, ::testing::Not(HasSubstr("revert window")));
  }
}

}  // namespace
}  // namespace qel
