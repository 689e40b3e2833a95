// The program killed in the middle of the row copy on the T-SQL server,
// reached through FreeTDS as a user reaches SQL Server: the rows stored before
// stay stored and whole, "notes" is as it was, and the next run stops at the
// table creation.
//
// The test server runs without fsync, so this shows what the server keeps of
// a client that dies, not what survives the server's own crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "conversion/qeldb_notes_support.h"
#include "demo_db.h"
#include "support/tds_server.h"
#include "support/test_support.h"
#include "tds_sql.h"

namespace qel {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr int kRows = 5000;
constexpr std::int64_t kKillAfter = 1000;

demo::Note Row(std::int64_t i) {
  return {
      i + 1, i % 5, 40000.0 + static_cast<double>(i),
      demo::Utf16Le("note " + std::to_string(i) + " caf\xc3\xa9 \xe4\xbc\x9a \xf0\x9f\x98\x80")};
}

pid_t StartProgram(const std::string& connection_string) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    execl(QEL_PROCESS_DRIVER, QEL_PROCESS_DRIVER, connection_string.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

std::int64_t StoredRows(test::TdsSql& sql) {
  try {
    return sql.Count("new_notes");
  } catch (const std::exception&) {
    return 0;  // not created yet
  }
}

TEST(TdsEndDuringCopy, StoredRowsStayWholeNotesIsUnchangedAndTheNextRunStopsAtTheTableCreation) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  sql.DropConversionTables();
  std::vector<demo::Note> notes;
  for (std::int64_t i = 0; i < kRows; ++i) notes.push_back(Row(i));
  sql.CreateNotes(notes);
  const auto original = sql.Query("SELECT NoteID, NoteText FROM notes ORDER BY NoteID");

  const pid_t pid = StartProgram(server.AdoConnectionString());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline || StoredRows(sql) >= kKillAfter) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << "the program ended by itself";

  // The server may still be finishing the dead client's last statement: its
  // session ends once that is over.
  EXPECT_TRUE(test::WaitUntil([&] { return sql.SessionsOf(pid) == 0; }))
      << "the killed client's session is still on the server";
  const std::int64_t stored = StoredRows(sql);
  EXPECT_GE(stored, kKillAfter);
  EXPECT_LT(stored, kRows);

  // Every stored row is whole: its body is the text of its note, once.
  std::map<std::string, int> seen;
  for (const auto& row : sql.Query("SELECT NoteID, ClassID, NoteText FROM new_notes")) {
    ASSERT_EQ(row.size(), 3u);
    const std::int64_t id = std::stoll(row[0].AsText());
    ASSERT_GE(id, 1);
    ASSERT_LE(id, kRows);
    const demo::Note& n = notes[static_cast<std::size_t>(id - 1)];
    EXPECT_EQ(row[1], db::Value::Text(std::to_string(*n.class_id))) << "row " << id;
    EXPECT_EQ(row[2], db::Value::Text(test::BodyText(*n.body))) << "row " << id;
    EXPECT_EQ(++seen[row[0].AsText()], 1) << "row " << id;
  }
  EXPECT_EQ(static_cast<std::int64_t>(seen.size()), stored);
  EXPECT_THAT(sql.ConversionTables(), ElementsAre("new_notes", "notes"));
  EXPECT_EQ(sql.ColumnType("notes", "NoteText"), "image");
  EXPECT_EQ(sql.Query("SELECT NoteID, NoteText FROM notes ORDER BY NoteID"), original);

  test::RecordingWindowSystem ws;
  std::vector<std::string> statuses;
  EXPECT_EQ(test::ConvertOnce(server.AdoConnectionString(), ws, statuses), -1);
  ASSERT_EQ(ws.boxes.size(), 1u);
  EXPECT_THAT(ws.boxes[0].first, StartsWith("Create Table Failed: [FreeTDS][SQL Server]"));
  EXPECT_EQ(sql.Count("new_notes"), stored);
  sql.DropConversionTables();
}

}  // namespace
}  // namespace qel
