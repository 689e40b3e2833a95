// convert stopped from outside, on the embedded engine: Ctrl-C, SIGTERM and
// SIGHUP in the middle of the copy, a terminal that is closed under it, a
// standard output whose reader left, a wait on another connection's lock,
// and a signal in the first moments of the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli_process.h"
#include "conversion/messages.h"
#include "db/adodb.h"
#include "demo_db.h"
#include "online_waits.h"
#include "pty_program.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::CliOptions;
using test::CliRun;
using test::Inspect;
using test::SqliteConnectionString;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kRows = 60000;

std::string Body(std::int64_t i) { return "note " + std::to_string(i) + " caf\xc3\xa9"; }

void MakeNotes(const std::string& path, int rows = kRows) {
  demo::CreateNotesDatabaseWith(path, rows, [](std::int64_t i) {
    return demo::Note{i + 1, i % 5, 40000.0 + static_cast<double>(i), demo::Utf16Le(Body(i))};
  });
}

std::int64_t StoredRows(const std::string& path) { return test::RowsIn(path, "new_notes"); }

std::string StopNote(const std::string& name, std::int64_t rows) {
  return "Stopped by " + name + ": new_notes holds " + std::to_string(rows) +
         " rows and notes is unchanged. convert --resume continues the copy; or drop new_notes "
         "(DROP TABLE new_notes) or rename it before the next run.\n";
}

// A run stopped in the copy left notes as it was and, in new_notes, `told`
// whole rows in order and nothing else.
void ExpectStoppedInTheCopy(const std::string& path, const std::vector<db::Value>& original,
                            std::int64_t told) {
  const Inspect db(path);
  EXPECT_EQ(db.Tables(), (std::vector<std::string>{"new_notes", "notes"}));
  EXPECT_EQ(db.Column("notes", "NoteText"), original);
  const std::int64_t rows = db.Count("new_notes");
  EXPECT_EQ(rows, told);
  EXPECT_LT(rows, kRows);
  const auto ids = db.Column("new_notes", "NoteID");
  const auto text = db.Column("new_notes", "NoteText");
  for (std::int64_t i = 0; i < rows; ++i) {
    ASSERT_EQ(ids[i], db::Value::Integer(i + 1));
    ASSERT_EQ(text[i], db::Value::Text(Body(i)));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Stop {
  int sig;
  const char* name;
};
const Stop kStops[] = {{SIGINT, "Ctrl-C"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

TEST(StopSignals, EachStopsAfterTheRowBeingStoredWithItsStatusAndCount) {
  for (const Stop& stop : kStops) {
    SCOPED_TRACE(stop.name);
    TempDir dir;
    const std::string path = dir.File("many.db");
    MakeNotes(path);
    const std::vector<db::Value> original = Inspect(path).Column("notes", "NoteText");

    test::CliProcess program({"convert", "-c", SqliteConnectionString(path)});
    ASSERT_TRUE(test::WaitForNewNotesRows(path, 1000, program.pid()));
    kill(program.pid(), stop.sig);
    const CliRun run = program.Wait();

    EXPECT_EQ(run.status, 128 + stop.sig) << run.err;
    const std::int64_t rows = StoredRows(path);
    EXPECT_GE(rows, 1000);
    EXPECT_EQ(run.err, StopNote(stop.name, rows));
    EXPECT_EQ(test::Lines(run.out).front(), "Starting Conversion");
    EXPECT_THAT(run.out, Not(HasSubstr(kCompletedConversion)));
    ExpectStoppedInTheCopy(path, original, rows);
  }
}

// A resume stops as a convert does, and a later resume finishes the copy;
// a batched resume stores the batch in hand first, and the count it tells
// is new_notes' count.
TEST(StopSignals, AResumeStopsLikeAConvertAndIsResumedInTurn) {
  const std::vector<std::string> batches[] = {{}, {"--batch-size", "70"}};
  for (const std::vector<std::string>& batch : batches) {
    SCOPED_TRACE(batch.empty() ? "row by row" : "batches of 70");
    TempDir dir;
    const std::string path = dir.File("many.db");
    MakeNotes(path);
    const std::string cs = SqliteConnectionString(path);
    {
      test::CliProcess first({"convert", "-c", cs});
      ASSERT_TRUE(test::WaitForNewNotesRows(path, 1000, first.pid()));
      kill(first.pid(), SIGINT);
      ASSERT_EQ(first.Wait().status, 130);
    }
    const std::int64_t before = StoredRows(path);
    std::vector<std::string> args = {"convert", "--resume"};
    args.insert(args.end(), batch.begin(), batch.end());
    args.insert(args.end(), {"-c", cs});
    test::CliProcess resume(args);
    ASSERT_TRUE(test::WaitForNewNotesRows(path, before + 1000, resume.pid()));
    kill(resume.pid(), SIGTERM);
    const CliRun stopped = resume.Wait();
    EXPECT_EQ(stopped.status, 143) << stopped.err;
    const std::int64_t rows = StoredRows(path);
    EXPECT_GE(rows, before + 1000);
    EXPECT_LT(rows, kRows);
    EXPECT_EQ(stopped.err, "Stopped by SIGTERM: new_notes holds " + std::to_string(rows) +
                               " rows and notes is unchanged. convert --resume continues the "
                               "copy.\n");

    // A resume without batches finishes a batched one.
    const CliRun finished = test::RunCli({"convert", "--resume", "-c", cs});
    EXPECT_EQ(finished.status, 0) << finished.err;
    const CliRun verify = test::RunCli({"verify", "-c", cs});
    EXPECT_EQ(verify.status, 0) << verify.out;
  }
}

// The terminal of the program closed in the middle of the copy: SIGHUP, and
// a terminal that takes no more writes. The last message reaches whichever
// stream still takes it.
TEST(StopSignals, ClosedTerminalStopsWith129AndTheMessageWhereItCanBeRead) {
  struct Case {
    const char* name;
    test::PtySetup::Where out, err;
    bool message_in_err_file, message_in_out_file;
  };
  const Case cases[] = {
      {"output on the terminal, errors into a file", test::PtySetup::kTerminal,
       test::PtySetup::kFile, true, false},
      {"errors on the terminal, output into a file", test::PtySetup::kFile,
       test::PtySetup::kTerminal, false, true},
      {"both on the terminal", test::PtySetup::kTerminal, test::PtySetup::kTerminal, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("many.db");
    MakeNotes(path);
    const std::vector<db::Value> original = Inspect(path).Column("notes", "NoteText");
    test::PtySetup setup;
    setup.out = c.out;
    setup.err = c.err;
    setup.out_file = dir.File("out.txt");
    setup.err_file = dir.File("err.txt");
    setup.env = {"TERM=xterm"};
    test::PtyProgram program({"convert", "-c", SqliteConnectionString(path)}, setup);
    ASSERT_TRUE(test::WaitForNewNotesRows(path, 1000, program.pid()));
    program.HangUp();
    const test::PtyProgram::Result r = program.Finish();

    EXPECT_EQ(r.status, 129);
    const std::int64_t rows = StoredRows(path);
    EXPECT_GE(rows, 1000);
    const std::string out = c.out == test::PtySetup::kFile ? ReadFile(setup.out_file) : "";
    const std::string err = c.err == test::PtySetup::kFile ? ReadFile(setup.err_file) : "";
    if (c.message_in_err_file) {
      EXPECT_EQ(err, StopNote("SIGHUP", rows));
    }
    if (c.message_in_out_file) {
      EXPECT_THAT(out, HasSubstr(StopNote("SIGHUP", rows)));
    }
    ExpectStoppedInTheCopy(path, original, rows);
  }
}

// `convert ... | head`: the reader leaves early; the copy and the swap go on
// to their end.
TEST(StopSignals, ClosedStandardOutputDoesNotCutTheCopyShort) {
  TempDir dir;
  const std::string path = dir.File("many.db");
  MakeNotes(path);
  test::CliProcess program({"convert", "-c", SqliteConnectionString(path)});
  ASSERT_TRUE(program.ReadOutUntil("Starting Conversion\n"));
  program.CloseOut();
  const CliRun run = program.Wait();

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Standard output was closed before the end of the run"));
  const Inspect db(path);
  EXPECT_EQ(db.Tables(), (std::vector<std::string>{"notes", "old_notes"}));
  EXPECT_EQ(db.Count("notes"), kRows);
  EXPECT_EQ(db.Count("old_notes"), kRows);
}

// Another connection holds the write lock: the table creation waits for it,
// up to the engine's five seconds, after which it gives up and the run would
// be told stopped all the same. A signal while it waits stops the run at
// once, with nothing created: the one bound on time here, the engine's five
// seconds from the start of the wait, tells that from the wait running out
// (a cancel takes a tenth of a second).
TEST(StopSignals, WaitOnAnotherConnectionsLockIsCancelled) {
  const int moments_ms[] = {0, 300, 1500};
  for (int moment : moments_ms) {
    SCOPED_TRACE("signal " + std::to_string(moment) + " ms after Starting Conversion");
    TempDir dir;
    const std::string path = dir.File("notes.db");
    MakeNotes(path, 100);
    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    test::CliProcess program({"convert", "-c", SqliteConnectionString(path)});
    ASSERT_TRUE(program.ReadOutUntil("Starting Conversion\n"));
    // The wait begins after the text was written, so no earlier than it
    // was read here: a run that ends less than the engine's five seconds
    // after that moment did not wait them out.
    const auto wait_began_at_most = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(moment));
    kill(program.pid(), SIGTERM);
    const CliRun run = program.Wait(std::chrono::seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - wait_began_at_most, std::chrono::seconds(5));
    // The lock is held until the program has ended.
    sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(locker);

    EXPECT_EQ(run.status, 143) << run.err;
    EXPECT_EQ(run.err, "Stopped by SIGTERM before anything was changed.\n");
    EXPECT_EQ(Inspect(path).Tables(), (std::vector<std::string>{"notes"}));
  }
}

// Whether the program waits in a read of its standard input (Linux).
bool ReadsStandardInput(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number, fd;
  in >> number >> fd;
  return number == "0" && fd == "0x0";
}

// A signal in the first moments: already there when the program starts,
// and while it reads its connection string. Either way it is taken as a
// stop before anything is changed, never as the end of the program.
TEST(StopSignals, SignalInTheFirstMomentsStopsBeforeAnythingChanges) {
  enum Moment { kPendingAtStart, kReadingTheConnectionString };
  for (Moment moment : {kPendingAtStart, kReadingTheConnectionString}) {
    for (const Stop& stop : kStops) {
      SCOPED_TRACE(std::string(moment == kPendingAtStart ? "at the start, " : "at the read, ") +
                   stop.name);
      TempDir dir;
      const std::string path = dir.File("notes.db");
      MakeNotes(path, 100);
      CliOptions options;
      if (moment == kPendingAtStart) {
        options.input = SqliteConnectionString(path) + "\n";
        options.pending_signal = stop.sig;
      } else {
        options.keep_input_open = true;
      }
      test::CliProcess program({"convert", "-c", "-"}, options);
      if (moment == kReadingTheConnectionString) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ReadsStandardInput(program.pid()) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kill(program.pid(), stop.sig);
        const std::string line = SqliteConnectionString(path) + "\n";
        ASSERT_EQ(write(program.input_fd(), line.data(), line.size()),
                  static_cast<ssize_t>(line.size()));
      }
      const CliRun run = program.Wait(std::chrono::seconds(60));

      EXPECT_EQ(run.status, 128 + stop.sig) << run.err;
      EXPECT_EQ(run.err,
                "Stopped by " + std::string(stop.name) + " before anything was changed.\n");
      EXPECT_EQ(Inspect(path).Tables(), (std::vector<std::string>{"notes"}));
    }
  }
}

}  // namespace
}  // namespace qel
