// convert stopped from outside on the T-SQL server: SIGTERM and SIGHUP in
// the middle of the copy, a signal while another session's lock holds the
// run up before the copy, and a signal while the table swap waits on one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "cli_process.h"
#include "conversion/messages.h"
#include "db/adodb.h"
#include "demo_db.h"
#include "support/tds_server.h"
#include "support/test_support.h"
#include "tds_sql.h"

namespace qel {
namespace {

using test::CliOptions;
using test::CliRun;
using test::TdsServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kMany = 3000;

std::string Body(std::int64_t i) { return "note " + std::to_string(i) + " caf\xc3\xa9"; }

// A notes table of `rows` notes, their bodies in an IMAGE column, and no
// other table of the conversion.
void MakeNotes(const TdsServer& server, int rows) {
  db::Connection c;
  c.Open(server.AdoConnectionString());
  for (const char* t : {"notes", "new_notes", "old_notes"}) {
    c.Execute(std::string("IF OBJECT_ID('") + t + "') IS NOT NULL DROP TABLE " + t);
  }
  c.Execute(
      "CREATE TABLE notes(NoteID INT NULL, ClassID INT NULL, Time_stamp FLOAT NULL, "
      "NoteText IMAGE NULL)");
  db::Recordset rs;
  rs.Open("notes", c, db::adOpenDynamic, db::adLockOptimistic);
  for (int i = 0; i < rows; ++i) {
    rs.AddNew();
    rs.Fields("NoteID").SetValue(db::Value::Integer(i + 1));
    rs.Fields("ClassID").SetValue(db::Value::Integer(i % 5));
    rs.Fields("Time_stamp").SetValue(db::Value::Real(40000.0 + i));
    rs.Fields("NoteText").AppendChunk(db::Value::Binary(demo::Utf16Le(Body(i))));
    rs.Update();
  }
}

// A session of the test's own on the server.
class Session {
 public:
  explicit Session(const TdsServer& server) { c_.Open(server.AdoConnectionString()); }
  void Execute(const std::string& sql) { c_.Execute(sql); }
  // The server's number of the session.
  std::int64_t Id() {
    db::Recordset rs;
    rs.Open("SELECT @@SPID AS id", c_, db::adOpenStatic, db::adLockReadOnly);
    return rs.Fields("id").GetValue().AsInteger();
  }
  // The rows of `table`, or nullopt when there is no such table.
  std::optional<std::int64_t> Count(const std::string& table) {
    try {
      db::Recordset rs;
      rs.Open("SELECT COUNT(*) AS n FROM " + table, c_, db::adOpenStatic, db::adLockReadOnly);
      return rs.Fields("n").GetValue().AsInteger();
    } catch (const db::Error&) {
      return std::nullopt;
    }
  }
  // Every row of new_notes is whole and in order: 1.., with its body.
  void ExpectWholeRows(std::int64_t rows) {
    db::Recordset rs;
    rs.Open("SELECT NoteID, NoteText FROM new_notes ORDER BY NoteID", c_, db::adOpenStatic,
            db::adLockReadOnly);
    std::int64_t i = 0;
    for (; !rs.Eof(); rs.MoveNext(), ++i) {
      ASSERT_EQ(rs.Fields("NoteID").GetValue(), db::Value::Integer(i + 1));
      ASSERT_EQ(rs.Fields("NoteText").GetValue(), db::Value::Text(Body(i)));
    }
    EXPECT_EQ(i, rows);
  }

 private:
  db::Connection c_;
};

void WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Whether the process has not ended yet (a zombie has ended).
bool StillRunning(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// Whether `sig` waits, not yet taken, for the process or one of its threads.
bool SignalPending(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const unsigned long long bit = 1ULL << (sig - 1);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
    }
  }
  return false;
}

CliOptions ConnectionOnInput(const TdsServer& server) {
  CliOptions options;
  options.input = server.AdoConnectionString();
  return options;
}

TEST(TdsStopSignals, EachStopsAfterTheRowBeingStored) {
  QEL_REQUIRE_TDS_SERVER(server);
  struct Stop {
    int sig;
    const char* name;
  };
  for (const Stop& stop :
       {Stop{SIGINT, "Ctrl-C"}, Stop{SIGTERM, "SIGTERM"}, Stop{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(stop.name);
    MakeNotes(server, kMany);
    Session watcher(server);
    test::CliProcess program({"convert", "-c", "-"}, ConnectionOnInput(server));
    WaitUntil([&] { return watcher.Count("new_notes").value_or(0) >= 300; });
    kill(program.pid(), stop.sig);
    const CliRun run = program.Wait(std::chrono::seconds(120));

    EXPECT_EQ(run.status, 128 + stop.sig) << run.err;
    const std::int64_t rows = watcher.Count("new_notes").value_or(-1);
    EXPECT_GE(rows, 300);
    EXPECT_LT(rows, kMany);
    EXPECT_EQ(run.err, "Stopped by " + std::string(stop.name) + ": new_notes holds " +
                           std::to_string(rows) +
                           " rows and notes is unchanged. convert --resume continues the copy; "
                           "or drop new_notes (DROP TABLE new_notes) or rename it before the "
                           "next run.\n");
    EXPECT_THAT(run.out, Not(HasSubstr(kCompletedConversion)));
    EXPECT_EQ(watcher.Count("notes"), kMany);
    EXPECT_EQ(watcher.Count("old_notes"), std::nullopt);
    watcher.ExpectWholeRows(rows);
  }
}

// Another session holds a lock in a transaction that the program's run
// waits on, as long as it lasts: its first reading of notes (notes emptied in
// that transaction), or its creation of new_notes (the other session creates
// one of its own). A signal ends that wait at once (the statement is
// cancelled, or where the server does not act on that, left), with the
// state told; the lock is let go only once the program has ended.
TEST(TdsStopSignals, SignalWhileWaitingOnAnotherSessionsLockStopsAtOnce) {
  QEL_REQUIRE_TDS_SERVER(server);
  struct Case {
    const char* name;
    const char* lock;
    const char* after;  // output written before the wait
    int moment_ms;      // into the wait, once the server sees it
    bool reading;       // else the table creation waits
  };
  const Case cases[] = {
      {"reading notes, at once", "TRUNCATE TABLE notes", "", 0, true},
      {"reading notes, a second into the wait", "TRUNCATE TABLE notes", "", 1000, true},
      {"creating new_notes", "CREATE TABLE new_notes(x INT NULL)", "Starting Conversion\n", 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeNotes(server, 50);
    Session locker(server);
    const std::int64_t holder = locker.Id();
    locker.Execute("BEGIN TRANSACTION");
    locker.Execute(c.lock);
    test::TdsSql view(server);

    test::CliProcess program({"convert", "-c", "-"}, ConnectionOnInput(server));
    // The program's statement waits on the lock, as the server sees it.
    EXPECT_TRUE(test::WaitUntil(
        [&] { return view.WaitsOnLockOf(holder) || !StillRunning(program.pid()); }));
    ASSERT_TRUE(view.WaitsOnLockOf(holder)) << "the program did not wait on the lock";
    if (*c.after != '\0') {
      EXPECT_TRUE(program.OutHolds(c.after));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(c.moment_ms));
    kill(program.pid(), SIGTERM);
    const CliRun run = program.Wait(std::chrono::seconds(60));
    locker.Execute("ROLLBACK");

    EXPECT_EQ(run.status, 143) << run.err;
    Session after(server);
    EXPECT_EQ(after.Count("notes"), 50);
    if (c.reading) {
      EXPECT_EQ(run.err, "Stopped by SIGTERM before anything was changed.\n");
      EXPECT_EQ(after.Count("new_notes"), std::nullopt);
    } else {
      // This server acts on a cancel between statements only: the creation
      // may still be carried out, and the message says so.
      EXPECT_EQ(run.err,
                "Stopped by SIGTERM while the creation of new_notes waited on a lock of another "
                "session: the server may still create new_notes when that lock is let go. Drop "
                "new_notes (DROP TABLE new_notes) if it is there before the next run.\n");
      after.Execute("IF OBJECT_ID('new_notes') IS NOT NULL DROP TABLE new_notes");
    }
  }
}

// The copy is over and the swap's first rename waits on a lock of another
// session: a signal then lets the swap run to its end once the lock is
// gone; nothing of it is cancelled.
TEST(TdsStopSignals, SignalDuringTheSwapLetsItFinish) {
  QEL_REQUIRE_TDS_SERVER(server);
  constexpr int kRows = 600;
  MakeNotes(server, kRows);
  Session watcher(server);
  Session locker(server);
  const std::int64_t holder = locker.Id();
  test::TdsSql view(server);
  // Held from before the start, so that no copy is over before it: the
  // reads and the copy go on beside it, a rename waits for it.
  locker.Execute("BEGIN TRANSACTION");
  locker.Execute("SELECT COUNT(*) FROM notes");
  test::CliProcess program({"convert", "-c", "-"}, ConnectionOnInput(server));
  // The copy is over and the first rename waits on the lock, as the server
  // sees it.
  EXPECT_TRUE(
      test::WaitUntil([&] { return view.WaitsOnLockOf(holder) || !StillRunning(program.pid()); },
                      std::chrono::seconds(120)));
  ASSERT_TRUE(view.WaitsOnLockOf(holder)) << "the swap did not wait on the lock";
  EXPECT_EQ(watcher.Count("new_notes"), kRows);
  kill(program.pid(), SIGHUP);
  // The signal is taken (no longer pending) while the rename still waits: a
  // cancel would end the run before the swap is done, as the end tells.
  EXPECT_TRUE(test::WaitUntil([&] { return !SignalPending(program.pid(), SIGHUP); }));
  EXPECT_TRUE(view.WaitsOnLockOf(holder));
  locker.Execute("COMMIT");
  const CliRun run = program.Wait(std::chrono::seconds(120));

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("SIGHUP came after the copy; the table swap was let finish.\n"));
  EXPECT_THAT(run.out, HasSubstr(std::string(kCompletedConversion) + "0"));
  EXPECT_EQ(watcher.Count("notes"), kRows);
  EXPECT_EQ(watcher.Count("old_notes"), kRows);
  EXPECT_EQ(watcher.Count("new_notes"), std::nullopt);
}

}  // namespace
}  // namespace qel
