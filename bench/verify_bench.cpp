// verify_bench: time and peak memory of qel-convert-notes verify as the
// table grows, on the embedded engine.
//
// For each case the program makes a notes table of N rows (bodies of 200
// UTF-16LE bytes) in a temporary directory, converts it with the program
// itself (qel-convert-notes convert, timed from the shell's side), and runs
// qel-convert-notes verify on the result twice: as the conversion left it,
// and with 1,000 rows of notes altered, which sends verify through its
// second pass. Each run is a process of its own; its peak resident memory
// is the kernel's figure for that process (wait4). One line of a markdown
// table per case.
//
//   verify_bench [--all] [--dir DIR] [--keep]
//
// --all adds the 1,000,000-row case; --dir is where the databases go
// (default: the system's temporary directory); --keep leaves them there.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "demo_db.h"

namespace {

namespace fs = std::filesystem;

struct Case {
  const char* label;
  std::int64_t rows;
  bool long_case;
};

constexpr Case kCases[] = {
    {"10,000 x 200 B", 10'000, false},
    {"100,000 x 200 B", 100'000, false},
    {"1,000,000 x 200 B", 1'000'000, true},
};
constexpr std::size_t kBodyBytes = 200;
constexpr int kAltered = 1000;

struct Run {
  int status = -1;
  double seconds = 0;
  double peak_mib = 0;
};

// Runs the program with `args`, its output discarded.
Run RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = QEL_CLI_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);  // the child would write out what is buffered
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return r;
}

qel::demo::Note Row(std::int64_t i) {
  std::string text = "note " + std::to_string(i) + " ";
  while (text.size() < kBodyBytes / 2) text += static_cast<char>('a' + i % 26);
  return {i + 1, i % 7, 45000.0 + static_cast<double>(i) * 0.25, qel::demo::Utf16Le(text)};
}

void Alter(const std::string& path, std::int64_t rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
  const std::string sql = "UPDATE notes SET NoteText = 'altered' WHERE NoteID % " +
                          std::to_string(rows / kAltered) + " = 0";
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    throw std::runtime_error(msg);
  }
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  bool all = false, keep = false;
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--all") {
      all = true;
    } else if (arg == "--keep") {
      keep = true;
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--all] [--dir DIR] [--keep]\n", argv[0]);
      return 2;
    }
  }
  std::string templ = (dir / "verify-bench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = templ;

  const Run baseline = RunProgram({"--version"});
  std::printf("Peak RSS of the program doing nothing (--version): %.1f MiB\n\n", baseline.peak_mib);
  std::printf(
      "| Case | convert (s) | verify (s) | verify rows/s | verify peak RSS (MiB) | "
      "verify, %d rows altered (s) | its peak RSS (MiB) |\n",
      kAltered);
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  int failures = 0;
  for (const Case& c : kCases) {
    if (c.long_case && !all) continue;
    const std::string path = (work / ("notes-" + std::to_string(c.rows) + ".db")).string();
    qel::demo::CreateNotesDatabaseWith(path, c.rows, Row);
    const std::string cs = "--connection=Provider=SQLite;Data Source=" + path;
    const Run convert = RunProgram({"convert", cs});
    const Run clean = RunProgram({"verify", cs});
    Alter(path, c.rows);
    const Run altered = RunProgram({"verify", cs});
    if (convert.status != 0 || clean.status != 0 || altered.status != 1) {
      std::fprintf(stderr, "%s: unexpected exit statuses %d, %d, %d\n", c.label, convert.status,
                   clean.status, altered.status);
      ++failures;
    }
    std::printf("| %s | %.2f | %.2f | %.0f | %.1f | %.2f | %.1f |\n", c.label, convert.seconds,
                clean.seconds, static_cast<double>(c.rows) / clean.seconds, clean.peak_mib,
                altered.seconds, altered.peak_mib);
    std::fflush(stdout);
    if (!keep) {
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
    }
  }
  if (!keep) fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}
