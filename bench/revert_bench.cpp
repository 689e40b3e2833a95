// convert --online --revertible, revert and finish on the embedded engine:
// what the reverse capture costs the application's writes (writes a second
// of a writer that writes as fast as it can, with the capture and after
// finish has removed it), the time of revert against the number of changes
// it carries back, and the longest wait of a writer at 300 writes a second
// during revert (its swap back above all). Not a test: run it by hand,
//   build/bench/revert_bench [ROWS]
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "demo_db.h"

namespace {

using namespace qel;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Runs the program with `args`; its standard error into `err`. Returns the
// exit status.
int Run(const std::vector<std::string>& args, std::string& err) {
  const std::string err_file =
      fs::temp_directory_path() / ("revert_bench_err_" + std::to_string(getpid()));
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(err_file.c_str(), "w", stderr)) _exit(127);
    if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
    std::vector<char*> argv = {const_cast<char*>(QEL_CLI_PROGRAM)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QEL_CLI_PROGRAM, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  err.clear();
  if (std::FILE* f = std::fopen(err_file.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) err.append(buf, n);
    std::fclose(f);
  }
  fs::remove(err_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Cs(const std::string& path) { return "Provider=SQLite;Data Source=" + path; }

demo::Note Row(std::int64_t i) {
  return {i + 1, i % 5, 40000.0 + static_cast<double>(i),
          demo::Utf16Le("note " + std::to_string(i + 1) + " caf\xc3\xa9 " +
                        std::string(static_cast<std::size_t>(i % 200), 'x'))};
}

bool OldNotesThere(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE name = 'old_notes'", -1, &st, nullptr);
  const bool found = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  return found;
}

// Updates of random rows of notes, each in a transaction of its own, text
// while old_notes is there and bytes after; at most `rate` a second (0: as
// fast as it can) until `stop`. Returns the writes; `longest_ms` the
// longest a write waited.
std::int64_t Write(const std::string& path, std::int64_t rows, int rate,
                   const std::atomic<bool>& stop, double& longest_ms, unsigned seed) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 120000);
  std::mt19937 random(seed);
  std::int64_t writes = 0;
  longest_ms = 0;
  auto next = Clock::now();
  const auto period = std::chrono::microseconds(rate > 0 ? 1000000 / rate : 0);
  while (!stop) {
    if (rate > 0) {
      next += period;
      std::this_thread::sleep_until(next);
    }
    const std::int64_t id = std::uniform_int_distribution<std::int64_t>(1, rows)(random);
    const std::string body = "written " + std::to_string(writes);
    const auto asked = Clock::now();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    const bool text = OldNotesThere(db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "UPDATE notes SET NoteText = ?1 WHERE NoteID = ?2", -1, &st, nullptr);
    if (text) {
      sqlite3_bind_text(st, 1, body.c_str(), -1, SQLITE_TRANSIENT);
    } else {
      const db::Bytes b = demo::Utf16Le(body);
      sqlite3_bind_blob(st, 1, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    }
    sqlite3_bind_int64(st, 2, id);
    sqlite3_step(st);
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    if (ms > longest_ms) longest_ms = ms;
    ++writes;
  }
  sqlite3_close(db);
  return writes;
}

double WritesPerSecond(const std::string& path, std::int64_t rows) {
  std::atomic<bool> stop{false};
  double longest = 0;
  std::int64_t writes = 0;
  const auto start = Clock::now();
  std::thread t([&] { writes = Write(path, rows, 0, stop, longest, 7); });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  t.join();
  return static_cast<double>(writes) / std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Held(const std::string& err) {
  const std::string key = "writers held at the swap back for ";
  const std::size_t at = err.find(key);
  return at == std::string::npos
             ? "?"
             : err.substr(at + key.size(), err.find('.', at + key.size() + 2) - at - key.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 100000;
  const fs::path dir = fs::temp_directory_path() / ("revert_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "notes.db").string();
  std::string err;

  // The writes a second with the reverse capture and without it.
  demo::CreateNotesDatabaseWith(path, rows, Row);
  if (Run({"convert", "--online", "--revertible", "-c", Cs(path)}, err) != 0) {
    std::fprintf(stderr, "convert failed: %s\n", err.c_str());
    return 1;
  }
  const double with = WritesPerSecond(path, rows);
  Run({"finish", "-c", Cs(path)}, err);
  const double without = WritesPerSecond(path, rows);
  std::printf("writes a second, one update a transaction, as fast as they go, on %lld notes:\n",
              static_cast<long long>(rows));
  std::printf("  with the reverse capture %.0f, without %.0f (%.1f%% fewer)\n", with, without,
              100.0 * (without - with) / without);

  // revert against the changes it carries back, beside a writer at 300
  // writes a second.
  std::printf("revert of %lld notes, a writer at 300 writes a second beside it:\n",
              static_cast<long long>(rows));
  std::printf("  %10s %10s %12s %14s\n", "changes", "revert s", "held at swap", "longest wait");
  for (const std::int64_t changes : {1000, 10000, 50000}) {
    fs::remove(path);
    demo::CreateNotesDatabaseWith(path, rows, Row);
    Run({"convert", "--online", "--revertible", "-c", Cs(path)}, err);
    {
      sqlite3* db = nullptr;
      sqlite3_open(path.c_str(), &db);
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (std::int64_t i = 0; i < changes; ++i) {
        const std::string sql = "UPDATE notes SET NoteText = 'changed " + std::to_string(i) +
                                "' WHERE NoteID = " + std::to_string(1 + (i * 7919) % rows);
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
    std::atomic<bool> stop{false};
    double longest = 0;
    std::thread writer([&] { Write(path, rows, 300, stop, longest, 11); });
    const auto start = Clock::now();
    const int status = Run({"revert", "-c", Cs(path)}, err);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    writer.join();
    if (status != 0) std::fprintf(stderr, "revert failed: %s\n", err.c_str());
    std::printf("  %10lld %10.2f %12s %11.0f ms\n", static_cast<long long>(changes), s,
                Held(err).c_str(), longest);
  }
  fs::remove_all(dir);
  return 0;
}
