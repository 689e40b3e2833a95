// Stops in the first moments of the program, on the embedded engine: a
// signal sent as it is spawned, one while it reads its connection string,
// and one while its open waits on another session's lock. Each is taken as a
// stop (128 + the signal) and no signal leaves a core dump, which would hold
// the connection string.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_process.h"
#include "demo_db.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::Inspect;
using test::SqliteConnectionString;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

extern "C" char** environ;

struct Stop {
  int sig;
  const char* name;
};
const Stop kStops[] = {
    {SIGINT, "Ctrl-C"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};

void MakeNotes(const std::string& path) {
  demo::CreateNotesDatabaseWith(path, 100, [](std::int64_t i) {
    return demo::Note{i + 1, i % 5, 40000.0 + static_cast<double>(i), demo::Utf16Le("note")};
  });
}

// The program run in `dir` with core dumps allowed (no limit on their size),
// standard input a pipe the test holds, standard error read whole; the raw
// wait status, to tell an exit from a signal and a core dump.
class Spawned {
 public:
  // `held`: the stop signals blocked across the exec, as a careful spawner
  // holds them; `signal_at_once`: sent right after the fork.
  Spawned(const std::vector<std::string>& args, const std::string& dir, bool held,
          int signal_at_once) {
    int in[2], err[2];
    if (pipe(in) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    std::vector<char*> argv;
    std::string program = QEL_CLI_PROGRAM;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Held from before the fork, so that the child cannot take the signal
    // before the exec either.
    sigset_t set, old;
    sigemptyset(&set);
    for (const Stop& s : kStops) sigaddset(&set, s.sig);
    sigprocmask(SIG_BLOCK, &set, &old);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], err[0], err[1], null}) close(fd);
      if (chdir(dir.c_str()) != 0) _exit(126);
      const rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_CORE, &unlimited);
      for (const Stop& s : kStops) signal(s.sig, SIG_DFL);
      if (!held) sigprocmask(SIG_UNBLOCK, &set, nullptr);
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (signal_at_once != 0) kill(pid_, signal_at_once);
    close(in[0]);
    close(err[1]);
    in_ = in[1];
    err_ = err[0];
  }
  ~Spawned() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (in_ >= 0) close(in_);
    if (err_ >= 0) close(err_);
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  int input() const { return in_; }

  // The wait status; a program still running after a minute is killed.
  int Wait() {
    close(in_);
    in_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    for (;;) {
      pollfd p = {err_, POLLIN, 0};
      if (err_ >= 0 && poll(&p, 1, 50) > 0) {
        char buf[4096];
        const ssize_t n = read(err_, buf, sizeof buf);
        if (n > 0) {
          err.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        close(err_);
        err_ = -1;
      }
      const pid_t done = waitpid(pid_, &status, err_ >= 0 ? WNOHANG : 0);
      if (done == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) kill(pid_, SIGKILL);
    }
    waited_ = true;
    return status;
  }

  std::string err;

 private:
  pid_t pid_ = -1;
  int in_ = -1, err_ = -1;
  bool waited_ = false;
};

// Whether a core file lies in `dir`.
bool HasCoreFile(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  bool found = false;
  while (dirent* e = d ? readdir(d) : nullptr) found |= std::strncmp(e->d_name, "core", 4) == 0;
  if (d) closedir(d);
  return found;
}

// The system call each thread of `pid` is in ("" when it cannot be read).
std::vector<std::string> SystemCalls(pid_t pid) {
  std::vector<std::string> calls;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(task.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(task + "/" + e->d_name + "/syscall");
    std::string line;
    std::getline(in, line);
    calls.push_back(line);
  }
  if (d) closedir(d);
  return calls;
}

// Whether `pid`'s system calls are closed to this test: the program makes
// itself not dumpable, and then only root (who may trace it) reads them.
bool SystemCallsHidden(pid_t) { return geteuid() != 0; }

// Waits (bounded) until some thread of `pid` is in a system call that
// begins with `call` ("0 0x0": a read of standard input; "230 ": a sleep).
bool WaitForSystemCall(pid_t pid, const std::string& call) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& c : SystemCalls(pid)) {
      if (c.compare(0, call.size(), call) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// What the end of a run stopped by `stop` must be: convert takes it as a
// stop before anything was changed; check and verify end by the signal's
// own action; neither ever leaves a core dump.
void ExpectStopped(const std::string& command, const Stop& stop, int status, const Spawned& run,
                   const std::string& dir, const std::string& db) {
  EXPECT_FALSE(WCOREDUMP(status)) << run.err;
  EXPECT_FALSE(HasCoreFile(dir));
  if (command == "convert") {
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + stop.sig) << run.err;
    EXPECT_EQ(run.err, std::string("Stopped by ") + stop.name + " before anything was changed.\n");
  } else {
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    EXPECT_EQ(code, 128 + stop.sig) << run.err;
  }
  EXPECT_EQ(Inspect(db).Tables(), (std::vector<std::string>{"notes"}));
}

// Sent at once after the fork, to a program whose spawner holds the stop
// signals across the exec: the program takes it when it has chosen what
// the signal does, never before.
TEST(StopEarly, SignalSentAsTheProgramIsSpawnedIsTakenAsAStop) {
  for (const std::string command : {"convert", "check"}) {
    for (const Stop& stop : kStops) {
      SCOPED_TRACE(command + ", " + stop.name);
      TempDir dir;
      const std::string db = dir.File("notes.db");
      MakeNotes(db);
      Spawned run({command, "-c", SqliteConnectionString(db)}, dir.path().string(), true, stop.sig);
      const int status = run.Wait();
      ExpectStopped(command, stop, status, run, dir.path().string(), db);
    }
  }
}

// While the program waits for its connection string on standard input:
// the signal is not held by anyone but the program itself.
TEST(StopEarly, SignalWhileTheConnectionStringIsReadLeavesNoCore) {
  for (const std::string command : {"convert", "check"}) {
    for (const Stop& stop : kStops) {
      SCOPED_TRACE(command + ", " + stop.name);
      TempDir dir;
      const std::string db = dir.File("notes.db");
      MakeNotes(db);
      Spawned run({command, "-c", "-"}, dir.path().string(), false, 0);
      if (SystemCallsHidden(run.pid())) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
      ASSERT_TRUE(WaitForSystemCall(run.pid(), "0 0x0 "))
          << "the program was not seen reading its standard input";
      kill(run.pid(), stop.sig);
      const std::string line = SqliteConnectionString(db) + "\n";
      (void)!write(run.input(), line.data(), line.size());
      const int status = run.Wait();
      ExpectStopped(command, stop, status, run, dir.path().string(), db);
    }
  }
}

// Another process holds the database's write lock in full (BEGIN
// EXCLUSIVE, rollback journal): the open's first read waits on it. A stop
// ends that wait at once, before the engine's own wait (5 s) would have
// failed the open ("database is locked", status 2).
TEST(StopEarly, SignalWhileTheOpenWaitsOnAnotherSessionsLockStopsAtOnce) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, {"--online"}, {"--resume"}}) {
    SCOPED_TRACE(extra.empty() ? "convert" : "convert " + extra[0]);
    TempDir dir;
    const std::string db = dir.File("notes.db");
    MakeNotes(db);
    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-c", SqliteConnectionString(db)});
    test::CliProcess program(args);
    if (SystemCallsHidden(program.pid())) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    // The engine sleeps between its tries of the lock (clock_nanosleep).
    ASSERT_TRUE(WaitForSystemCall(program.pid(), "230 "));
    const auto signalled = std::chrono::steady_clock::now();
    kill(program.pid(), SIGTERM);
    const test::CliRun run = program.Wait(std::chrono::seconds(60));
    // Not the engine's own end of the wait, 5 s after it began.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(4));
    sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(locker);

    EXPECT_EQ(run.status, 143) << run.err;
    EXPECT_EQ(run.err, "Stopped by SIGTERM before anything was changed.\n");
    EXPECT_THAT(run.out, Not(HasSubstr("Could Not Open")));
    EXPECT_EQ(Inspect(db).Tables(), (std::vector<std::string>{"notes"}));
  }
}

}  // namespace
}  // namespace qel
