// The program ended in the middle of the row copy, by Cancel at a status
// message or by a kill: the rows stored before stay stored, "notes" is as it
// was, and the next run stops at the table creation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "conversion/qeldb_notes_support.h"
#include "demo_db.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::Inspect;

constexpr int kRows = 20000;

demo::Note Row(std::int64_t i) {
  return {i + 1, i % 5, 40000.0 + static_cast<double>(i),
          demo::Utf16Le("note " + std::to_string(i) + " caf\xc3\xa9 \xe4\xbc\x9a")};
}

pid_t StartProgram(const std::string& connection_string, const std::string& cancel_at) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl(QEL_PROCESS_DRIVER, QEL_PROCESS_DRIVER, connection_string.c_str(), cancel_at.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

std::int64_t StoredRows(const std::string& path) {
  try {
    return Inspect(path).Count("new_notes");
  } catch (const std::exception&) {
    return 0;  // not created yet
  }
}

// Waits for the program to end by itself, or kills it once `kill_after`
// rows are stored (never when 0). Returns the wait status.
int WaitOrKill(pid_t pid, const std::string& path, std::int64_t kill_after) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline ||
        (kill_after > 0 && StoredRows(path) >= kill_after)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

TEST(EndDuringCopy, StoredRowsStayAndTheNextRunStopsAtTheTableCreation) {
  struct Case {
    const char* name;
    std::string cancel_at;
    std::int64_t kill_after;
  };
  const Case cases[] = {
      {"Cancel at a status message", "Processed 1000 notes...", 0},
      {"killed", "", 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.File("many.db");
    demo::CreateNotesDatabaseWith(path, kRows, Row);
    const std::vector<db::Value> original = Inspect(path).Column("notes", "NoteText");

    const pid_t pid = StartProgram(test::SqliteConnectionString(path), c.cancel_at);
    const int status = WaitOrKill(pid, path, c.kill_after);
    if (c.kill_after == 0) {
      ASSERT_TRUE(WIFEXITED(status)) << "the program did not end by itself";
      EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
    }

    const Inspect db(path);
    const std::int64_t stored = db.Count("new_notes");
    if (c.kill_after == 0) {
      EXPECT_EQ(stored, 1000);  // Cancel was handled at the status message of row 1000
    } else {
      EXPECT_GE(stored, c.kill_after);
      EXPECT_LT(stored, kRows);
    }
    // Every stored row is whole, in order.
    const auto ids = db.Column("new_notes", "NoteID");
    const auto text = db.Column("new_notes", "NoteText");
    for (std::int64_t i = 0; i < stored; ++i) {
      ASSERT_EQ(ids[i], db::Value::Integer(i + 1));
      ASSERT_EQ(text[i],
                db::Value::Text("note " + std::to_string(i) + " caf\xc3\xa9 \xe4\xbc\x9a"));
    }
    EXPECT_EQ(db.Tables(), (std::vector<std::string>{"new_notes", "notes"}));
    EXPECT_EQ(db.Column("notes", "NoteText"), original);

    test::RecordingWindowSystem ws;
    qeldbNotesSupport service(ws);
    db::Connection conn;
    conn.Open(test::SqliteConnectionString(path));
    EXPECT_EQ(service.ConvertRecordsetToText(conn), -1);
    ASSERT_EQ(ws.boxes.size(), 1u);
    EXPECT_EQ(ws.boxes[0].first, "Create Table Failed: There is already an object named 'new_notes' in the database.");
    EXPECT_EQ(db.Count("new_notes"), stored);
  }
}

}  // namespace
}  // namespace qel
