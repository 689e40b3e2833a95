#include "killed_run_tds.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "cli_process.h"
#include "db/adodb.h"

namespace qel::test {

demo::Note KillTestRow(std::int64_t i, bool shuffled, std::int64_t rows) {
  const std::int64_t id = shuffled ? (i * 7919) % rows + 1 : i + 1;
  std::string text = "note " + std::to_string(id) + " caf\xc3\xa9 \xe4\xbc\x9a \xf0\x9f\x98\x80";
  if (i % 97 == 0) text += std::string(9000, 'x');  // more than one piece
  return {id, i % 5, 40000.0 + static_cast<double>(i), demo::Utf16Le(text)};
}

void MakeKillTestNotes(TdsSql& sql, bool shuffled, std::int64_t rows) {
  sql.DropConversionTables();
  std::vector<demo::Note> notes;
  for (std::int64_t i = 0; i < rows; ++i) notes.push_back(KillTestRow(i, shuffled, rows));
  sql.CreateNotes(notes);
}

std::int64_t StoredRows(TdsSql& sql) {
  try {
    return sql.Count("new_notes");
  } catch (const std::exception&) {
    return 0;  // not created yet
  }
}

bool RunLockFree(const std::string& connection_string, std::chrono::seconds bound) {
  db::Connection probe;
  probe.Open(connection_string);
  return WaitUntil([&] { return probe.RunInProgress().state == db::RunLock::State::kTaken; },
                   bound);
}

bool KilledAt(TdsSql& sql, const TdsServer& server, std::vector<std::string> args,
              std::int64_t kill_at) {
  args.insert(args.end(), {"-c", server.AdoConnectionString()});
  CliProcess program(args);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (kill_at > 0 && StoredRows(sql) < kill_at && std::chrono::steady_clock::now() < deadline) {
    // Ended by itself: not collected here, so that Wait tells its status.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(program.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == program.pid()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(program.pid(), SIGKILL);
  const CliRun run = program.Wait();
  // The lock goes with the session that took it; the sessions of --jobs
  // are waited for by the server's list of sessions (which may leave one
  // out: the lock is the sure part).
  EXPECT_TRUE(RunLockFree(server.AdoConnectionString(), std::chrono::seconds(60)))
      << "the server did not let the killed run go";
  EXPECT_TRUE(WaitUntil([&] { return sql.SessionsOf(program.pid()) == 0; }))
      << "the killed client's sessions are still on the server";
  return run.status == 128 + SIGKILL &&
         sql.ConversionTables() == std::vector<std::string>{"new_notes", "notes"} &&
         sql.ColumnType("notes", "NoteText") != "ntext";
}

}  // namespace qel::test
