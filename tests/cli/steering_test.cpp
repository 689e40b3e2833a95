// convert held back and steered while it runs, on the embedded engine: the
// pause command, the pause file and the throttle query each hold the copy
// (at most the batch in hand goes on) and let it go, in a plain, a batched,
// a resumed and an online run; the control socket's commands, its mode, its
// removal and the names it refuses; a pause across an online run's
// catch-up and a postponed cut-over taken by the cut-over command; a kill
// while paused, then --resume, exact; --max-log-used refused with nothing
// created.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cli_process.h"
#include "control_client.h"
#include "demo_db.h"
#include "online_waits.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::CliProcess;
using test::CliRun;
using test::Inspect;
using test::RowsIn;
using test::RunCli;
using test::SqliteConnectionString;
using test::TempDir;
using ::testing::HasSubstr;

constexpr std::int64_t kRows = 6000;

void MakeNotes(const std::string& path, std::int64_t rows = kRows) {
  demo::CreateNotesDatabaseWith(path, rows, [](std::int64_t i) {
    return demo::Note{i + 1, i % 5, 40000.0 + static_cast<double>(i),
                      demo::Utf16Le("note " + std::to_string(i + 1))};
  });
}

using test::Command;
using test::HeldSeconds;
using test::StatusRows;

// Asks status until `done` says yes of it (true) or two minutes pass.
template <class Done>
bool StatusUntil(const std::string& socket_path, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(Command(socket_path, "status"))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The rows a pause answer says were stored ("paused at N rows").
std::int64_t PausedAt(const std::string& answer) {
  const std::size_t at = answer.find("paused at ");
  return at == std::string::npos ? -1 : std::stoll(answer.substr(at + 10));
}

struct HoldCase {
  std::string name;
  std::vector<std::string> options;
  std::int64_t batch;  // the most rows that may go on after the pause
  bool resume_first;   // a convert killed first, then this run resumes it
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class PauseCommand : public ::testing::TestWithParam<HoldCase> {};

// pause holds the copy after the batch in hand: new_notes holds what status
// says and no more while the run stays paused (two status answers a
// second apart); resume lets it go to a converted table.
TEST_P(PauseCommand, HoldsTheCopyAfterTheBatchInHandAndResumeLetsItGo) {
  const HoldCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("notes.db"), sock = dir.File("ctl");
  MakeNotes(path);
  if (c.resume_first) {
    CliProcess first({"convert", "--batch-size", "50", "--max-rate", "3000", "-c",
                      SqliteConnectionString(path)});
    ASSERT_TRUE(test::WaitForNewNotesRows(path, 500, first.pid()));
    kill(first.pid(), SIGKILL);
    first.Wait();
  }
  std::vector<std::string> args = {"convert", "--max-rate", "1500", "--control-socket", sock};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {"-c", SqliteConnectionString(path)});
  CliProcess program(args);
  ASSERT_TRUE(StatusUntil(sock, [](const std::string& s) {
    return s.find("phase: copy") != std::string::npos && StatusRows(s) >= 1000;
  }));
  const std::string answer = Command(sock, "pause");
  const std::int64_t at = PausedAt(answer);
  ASSERT_GE(at, 1000) << answer;
  ASSERT_TRUE(program.ReadErrUntil("convert: paused in the copy", std::chrono::seconds(60)));
  const std::int64_t held = RowsIn(path, "new_notes");
  EXPECT_LE(held - at, c.batch);
  EXPECT_EQ(StatusRows(Command(sock, "status")), held);
  // Still held a second later: nothing more was stored.
  ASSERT_TRUE(StatusUntil(sock, [](const std::string& s) {
    return s.find("time left: paused") != std::string::npos &&
           HeldSeconds(s, "held by: the command pause (resume lets it go)") >= 1.0;
  }));
  EXPECT_EQ(RowsIn(path, "new_notes"), held);
  EXPECT_THAT(Command(sock, "resume"), HasSubstr("resumed"));
  const CliRun run = program.Wait();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("convert: control socket: pause: paused at"));
  EXPECT_THAT(run.err, HasSubstr("convert: the copy goes on after a pause of"));
  EXPECT_EQ(Inspect(path).Tables(), (std::vector<std::string>{"notes", "old_notes"}));
  EXPECT_EQ(RunCli({"verify", "-c", SqliteConnectionString(path)}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(sock));  // removed at the end
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PauseCommand,
    ::testing::Values(HoldCase{"RowByRow", {}, 1, false},
                      HoldCase{"Batched", {"--batch-size", "50"}, 50, false},
                      HoldCase{"Resumed", {"--resume", "--batch-size", "50"}, 50, true},
                      HoldCase{"Online", {"--online", "--batch-size", "50"}, 50, false}),
    [](const auto& info) { return info.param.name; });

// The pause file holds a copy begun while it exists, and a kill while it is
// held leaves a new_notes that --resume finishes exactly.
TEST(PauseFile, HoldsTheCopyAndAKillWhilePausedIsResumedExactly) {
  TempDir dir;
  const std::string path = dir.File("notes.db"), pause = dir.File("pause");
  MakeNotes(path);
  CliProcess program({"convert", "--batch-size", "40", "--max-rate", "1500", "--pause-file", pause,
                      "-c", SqliteConnectionString(path)});
  ASSERT_TRUE(test::WaitForNewNotesRows(path, 800, program.pid()));
  std::ofstream(pause).put('x');
  ASSERT_TRUE(
      program.ReadErrUntil("the pause file " + pause + " exists", std::chrono::seconds(60)));
  const std::int64_t held = RowsIn(path, "new_notes");
  EXPECT_EQ(held % 40, 0);
  EXPECT_LT(held, kRows);
  kill(program.pid(), SIGKILL);
  EXPECT_EQ(program.Wait().status, 128 + SIGKILL);
  EXPECT_EQ(RowsIn(path, "new_notes"), held);
  std::filesystem::remove(pause);
  const CliRun resumed =
      RunCli({"convert", "--resume", "--batch-size", "40", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_THAT(resumed.err, HasSubstr(std::to_string(kRows - held) + " rows"));
  const CliRun verify = RunCli({"verify", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(verify.status, 0) << verify.out;
}

// The throttle query holds the copy while it returns non-zero, and while it
// fails (it says why, and what ends that), on a connection of its own.
TEST(ThrottleQuery, HoldsWhileNonZeroOrFailingAndLetsGoAtZero) {
  TempDir dir;
  const std::string path = dir.File("notes.db"), sock = dir.File("ctl");
  MakeNotes(path, 2000);
  test::RunSql(path, "CREATE TABLE load_flag (busy INTEGER); INSERT INTO load_flag VALUES (1)");
  CliProcess program({"convert", "--batch-size", "50", "--throttle-query",
                      "SELECT busy FROM load_flag", "--control-socket", sock, "-c",
                      SqliteConnectionString(path)});
  ASSERT_TRUE(program.ReadErrUntil("the throttle query returned 1", std::chrono::seconds(60)));
  EXPECT_EQ(RowsIn(path, "new_notes"), 0);
  // Dropped: the query fails, and the run says what ends the wait.
  test::RunSql(path, "DROP TABLE load_flag");
  ASSERT_TRUE(StatusUntil(sock, [](const std::string& s) {
    return s.find("held by: the throttle query failed") != std::string::npos;
  }));
  EXPECT_THAT(Command(sock, "status"), HasSubstr("until it runs again and returns 0"));
  EXPECT_EQ(RowsIn(path, "new_notes"), 0);
  test::RunSql(path, "CREATE TABLE load_flag (busy INTEGER); INSERT INTO load_flag VALUES (0)");
  const CliRun run = program.Wait();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("convert: the copy goes on after a pause of"));
  EXPECT_EQ(RunCli({"verify", "-c", SqliteConnectionString(path)}).status, 0);
}

// A pause during an online run's postponed catch-up holds the cut-over that
// the cut-over command asked for, until resume.
TEST(OnlineSteering, PauseHoldsTheCatchUpAndTheAskedCutOverUntilResume) {
  TempDir dir;
  const std::string path = dir.File("notes.db"), sock = dir.File("ctl"),
                    postpone = dir.File("postpone");
  MakeNotes(path, 1000);
  test::PostponedOnlineRun run(postpone, SqliteConnectionString(path), {"--control-socket", sock});
  ASSERT_TRUE(run.waiting());
  EXPECT_THAT(Command(sock, "pause"), HasSubstr("paused at"));
  ASSERT_TRUE(
      run.program().ReadErrUntil("convert: paused in the catch-up", std::chrono::seconds(60)));
  EXPECT_THAT(Command(sock, "cut-over"), HasSubstr("cut-over: taken"));
  ASSERT_TRUE(StatusUntil(sock, [](const std::string& s) {
    return s.find("cut-over: asked for") != std::string::npos && HeldSeconds(s, "") >= 1.0;
  }));
  // Held: the capture is still there, notes unconverted.
  EXPECT_EQ(Inspect(path).Tables(),
            (std::vector<std::string>{"new_notes", "notes", "qel_notes_changes"}));
  EXPECT_THAT(Command(sock, "resume"), HasSubstr("resumed"));
  const CliRun end = run.program().Wait();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_TRUE(std::filesystem::exists(postpone));  // taken by the command, not the file
  EXPECT_EQ(Inspect(path).Tables(), (std::vector<std::string>{"notes", "old_notes"}));
}

// The socket: mode 0600, commands answered; a name that is taken refused
// before anything is created; a stale socket replaced.
TEST(ControlSocket, OwnerOnlyAnswersAndRefusesNamesInUse) {
  TempDir dir;
  const std::string path = dir.File("notes.db"), sock = dir.File("ctl");
  MakeNotes(path, 500);
  const std::string pause = dir.File("pause");
  std::ofstream(pause).put('x');
  CliProcess program({"convert", "--batch-size", "50", "--pause-file", pause, "--control-socket",
                      sock, "-c", SqliteConnectionString(path)});
  ASSERT_TRUE(program.ReadErrUntil("paused in the copy", std::chrono::seconds(60)));
  struct stat st {};
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct Answer {
    std::string command, answer;
  };
  for (const Answer& a : std::vector<Answer>{
           {"max-rate 100", "max-rate: 100 rows/s"},
           {"max-rate 0", "max-rate: no limit"},
           {"max-rate -1", "error: max-rate takes"},
           {"batch-size 20", "batch-size: 20 rows from the next batch"},
           {"batch-size 0", "error: batch-size takes"},
           {"cut-over", "error: cut-over is for convert --online"},
           {"frobnicate", "error: the commands are status"},
           {"status", "held by: the pause file " + pause + " exists"},
       }) {
    EXPECT_THAT(Command(sock, a.command), HasSubstr(a.answer)) << a.command;
  }
  // A second run on the same name: refused, and it changes nothing.
  TempDir other;
  const std::string other_db = other.File("notes.db");
  MakeNotes(other_db, 10);
  const CliRun refused =
      RunCli({"convert", "--control-socket", sock, "-c", SqliteConnectionString(other_db)});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("another run answers on it"));
  EXPECT_EQ(Inspect(other_db).Tables(), (std::vector<std::string>{"notes"}));
  std::filesystem::remove(pause);
  const CliRun run = program.Wait();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("convert: control socket: batch-size 20: batch-size: 20"));
  EXPECT_FALSE(std::filesystem::exists(sock));

  // A plain file is refused; a stale socket (nobody listens) is replaced.
  const std::string file = other.File("taken");
  std::ofstream(file).put('x');
  const CliRun on_file =
      RunCli({"convert", "--control-socket", file, "-c", SqliteConnectionString(other_db)});
  EXPECT_EQ(on_file.status, 1);
  EXPECT_THAT(on_file.err, HasSubstr("exists and is not a socket"));
  EXPECT_EQ(Inspect(other_db).Tables(), (std::vector<std::string>{"notes"}));
  const std::string stale = other.File("stale");
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    close(fd);  // left behind, as by a run that was killed
  }
  const CliRun on_stale =
      RunCli({"convert", "--control-socket", stale, "-c", SqliteConnectionString(other_db)});
  EXPECT_EQ(on_stale.status, 0) << on_stale.err;
  EXPECT_FALSE(std::filesystem::exists(stale));
}

// The server's own signals are refused on the embedded engine, naming what
// it lacks, before anything is created.
TEST(ServerSignals, AreRefusedOnTheEmbeddedEngineWithNothingCreated) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  MakeNotes(path, 10);
  for (const std::vector<std::string>& option :
       {std::vector<std::string>{"--max-log-used", "80"},
        std::vector<std::string>{"--max-replica-lag", "30", "--online"}}) {
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), option.begin(), option.end());
    args.insert(args.end(), {"-c", SqliteConnectionString(path)});
    const CliRun run = RunCli(args);
    EXPECT_EQ(run.status, 1) << option[0];
    EXPECT_THAT(run.err, HasSubstr(option[0] + " is for SQL Server"));
    EXPECT_THAT(run.err, HasSubstr("Nothing was changed."));
    EXPECT_EQ(Inspect(path).Tables(), (std::vector<std::string>{"notes"}));
  }
}

// check tells the room the copy takes beside the free space of the file
// system that holds the database file.
TEST(CheckSpace, TellsTheRoomTheCopyTakesAndTheFileSystemsFreeSpace) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  MakeNotes(path, 100);
  const CliRun text = RunCli({"check", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_THAT(text.out, HasSubstr("Space: The copy needs about "));
  EXPECT_THAT(text.out, HasSubstr(" more in the database file; its file system has room for it."));
  const CliRun json = RunCli({"check", "--json", "-c", SqliteConnectionString(path)});
  EXPECT_THAT(json.out, HasSubstr("\"free_bytes\":"));
  EXPECT_THAT(json.out, ::testing::Not(HasSubstr("recovery_model")));
}

// The indexes of the converted notes are built on new_notes before the
// copy: a run held at its cut-over has them; killed there, check tells an
// online run cut short and --online --resume finishes it; after it check
// finds notes converted with its indexes, and --resume has nothing to do.
TEST(OnlineIndexesAhead, AreThereBeforeTheCutOverAndAKillThereIsTakenUp) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  MakeNotes(path, 3000);
  test::RunSql(path, "CREATE INDEX ix_notes_class ON notes(ClassID)");
  {
    test::PostponedOnlineRun run(dir.File("postpone"), SqliteConnectionString(path));
    ASSERT_TRUE(run.waiting());
    EXPECT_EQ(Inspect(path).Indexes("new_notes"),
              (std::vector<std::string>{"ClassID", "NoteID", "Time_stamp"}));
    kill(run.program().pid(), SIGKILL);
    EXPECT_EQ(run.program().Wait().status, 128 + SIGKILL);
  }
  EXPECT_THAT(RunCli({"check", "-c", SqliteConnectionString(path)}).out,
              HasSubstr("State: online_cut_short"));
  const CliRun resumed =
      RunCli({"convert", "--online", "--resume", "-c", SqliteConnectionString(path)});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(Inspect(path).Indexes("notes"),
            (std::vector<std::string>{"ClassID", "NoteID", "Time_stamp"}));
  const CliRun check = RunCli({"check", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_THAT(check.out, HasSubstr("State: converted"));
  const CliRun again = RunCli({"convert", "--resume", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("already text"));
  EXPECT_EQ(RunCli({"verify", "-c", SqliteConnectionString(path)}).status, 0);
}

}  // namespace
}  // namespace qel
