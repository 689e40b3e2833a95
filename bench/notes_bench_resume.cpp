/*
 * Measures how long qel-convert-notes needs to finish a copy that stopped after 90% of the rows,
 * against a whole run on the same table. RunResumeCase makes the source once; each repeat then
 * times a whole run, puts the table back, brings about the cut, times the resume and has verify
 * check the outcome. On the T-SQL server the tables are prepared by steps of this program started
 * through RunStep, while on the embedded engine the database file is copied and edited directly.
 * The converter itself is started by RunProgram, and an exit status other than the expected one
 * throws, so medians exist only when every resume passed verify.
 */
#include "notes_bench_resume.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "conversion/qeldb_statements.h"
#include "db/adodb.h"
#include "notes_bench_embedded.h"
#include "notes_bench_tds.h"

namespace notes_bench {

namespace {

// Opens, runs and closes within one call, so this process holds no connection to the file when the
// converter starts on it.
void Sqlite(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    // The message is copied before the close because sqlite3_errmsg points into the connection. A
    // failed sqlite3_open usually still gives a handle, which has to be closed as well.
    const std::string why = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    throw std::runtime_error(path + ": " + why);
  }
  sqlite3_close(db);
}

// Gives -1 when the query cannot be prepared or yields no row, as with a missing table.
// RunResumeCase compares the count with the cut, so -1 ends the case there.
std::int64_t SqliteCount(const std::string& path, const char* table) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::int64_t n = -1;
  if (sqlite3_prepare_v2(db, (std::string("SELECT count(*) FROM ") + table).c_str(), -1, &st,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int64(st, 0);
  }
  // Finalized before the close, since sqlite3_close refuses a connection that still has
  // statements.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// Runs qel-convert-notes with `args`, its output thrown away; returns the
// exit status and the wall time.
int RunProgram(const std::vector<std::string>& args, double& seconds) {
  // Flushed before the clock starts and before the fork, so the child inherits no pending output
  // and the flush is not timed.
  std::fflush(nullptr);
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    // execv takes an array of char* closed by a null pointer, hence the char array, the const_cast
    // and the final nullptr.
    static char program[] = QEL_CLI_PROGRAM;
    argv.push_back(program);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    // Reached only when execv fails. 127 is the shell's status for a command not found, and _exit
    // skips the exit handlers and stdio buffers inherited from the parent.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  seconds = Seconds(start);
  // A child ended by a signal gives 128 plus the signal's number, as in a shell: signal 9 gives
  // 137, which no caller here takes for an expected 0 or 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Runs after a reset, which has dropped new_notes, and needs the text twin left by the make step.
// The twin already holds text, so the server can copy the rows in one statement.
int TdsCutStep(std::int64_t last_id) {
  qel::db::Connection c;
  c.Open(TdsAdoString());
  c.Execute(qel::CreateTableStatement());
  c.Execute(
      "INSERT INTO new_notes SELECT NoteID, ClassID, Time_stamp, NoteText FROM "
      "qel_notes_text WHERE NoteID <= " +
      std::to_string(last_id));
  return 0;
}

ResumeResult RunResumeCase(const ResumeCase& c, const fs::path& dir, int repeat) {
  fs::create_directories(dir);
  ResumeResult r{&c, 0, 0, 0};
  // Multiplied before dividing, in integers: 100,000 rows are cut at 90,000 and 20,000 at 18,000.
  const std::int64_t cut = c.rows * 9 / 10;
  std::vector<double> whole, resumed;
  double seconds = 0;
  if (c.tds) {
    RunStep({"--tds-make", std::to_string(c.rows), std::to_string(c.body_bytes)});
    const std::vector<std::string> cs = {"-c", TdsAdoString()};
    for (int i = 0; i < repeat; ++i) {
      RunStep({"--tds-reset"});
      if (RunProgram({"convert", "--quiet", cs[0], cs[1]}, seconds) != 0)
        throw std::runtime_error(std::string(c.id) + ": the whole run failed");
      whole.push_back(seconds);
      // The whole run left the converted table under the name notes; this brings the source back
      // before the cut makes new_notes.
      RunStep({"--tds-reset"});
      RunStep({"--tds-cut", std::to_string(cut)});
      r.copied_before = cut;  // NoteIDs run from 1 (MakeNote)
      if (RunProgram({"convert", "--resume", "--quiet", cs[0], cs[1]}, seconds) != 0)
        throw std::runtime_error(std::string(c.id) + ": the resume failed");
      resumed.push_back(seconds);
      if (RunProgram({"verify", cs[0], cs[1]}, seconds) != 0)
        throw std::runtime_error(std::string(c.id) + ": verify found a difference");
      std::fprintf(stderr, "%s: run %d: whole %.3f s, resume %.3f s\n", c.id, i + 1, whole.back(),
                   resumed.back());
    }
    RunStep({"--tds-clean"});
  } else {
    const fs::path source = dir / "source.db";
    RunStep({"--make", source.string(), std::to_string(c.rows), std::to_string(c.body_bytes)});
    for (int i = 0; i < repeat; ++i) {
      const fs::path db = dir / "run.db";
      // Each timed run gets a fresh copy of the source. fs::copy_file fails on an existing target,
      // so the old file goes first.
      fs::remove(db);
      fs::copy_file(source, db);
      const std::vector<std::string> cs = {"-c", SqliteConnectionString(db.string())};
      if (RunProgram({"convert", "--quiet", cs[0], cs[1]}, seconds) != 0)
        throw std::runtime_error(std::string(c.id) + ": the whole run failed");
      whole.push_back(seconds);

      fs::remove(db);
      fs::copy_file(source, db);
      // The row after the first 90% is refused; mended, the resume goes on.
      const std::string at = std::to_string(cut + 1);
      Sqlite(db.string(), "UPDATE notes SET ClassID = NULL WHERE rowid = " + at);
      double ignored = 0;
      // Here 1 is the expected status: 0 would mean that the NULL was accepted. The time of the
      // cut run goes to `ignored`, as it is no part of the comparison.
      if (RunProgram({"convert", "--quiet", cs[0], cs[1]}, ignored) != 1)
        throw std::runtime_error(std::string(c.id) + ": the cut did not stop the copy");
      r.copied_before = SqliteCount(db.string(), "new_notes");
      // The resume time means something only if exactly the first 90% is stored, so a copy that
      // kept fewer rows or went past the refused one ends the case.
      if (r.copied_before != cut) throw std::runtime_error(std::string(c.id) + ": cut elsewhere");
      Sqlite(db.string(), "UPDATE notes SET ClassID = 1 WHERE rowid = " + at);
      if (RunProgram({"convert", "--resume", "--quiet", cs[0], cs[1]}, seconds) != 0)
        throw std::runtime_error(std::string(c.id) + ": the resume failed");
      resumed.push_back(seconds);
      // The mended row differs from the row the whole run copied, not from
      // notes as it is now: verify compares notes with old_notes.
      if (RunProgram({"verify", cs[0], cs[1]}, ignored) != 0)
        throw std::runtime_error(std::string(c.id) + ": verify found a difference");
      std::fprintf(stderr, "%s: run %d: whole %.3f s, resume %.3f s\n", c.id, i + 1, whole.back(),
                   resumed.back());
    }
    fs::remove_all(dir);
  }
  r.whole_s = Median(whole);
  r.resume_s = Median(resumed);
  return r;
}

void PrintResumeTable(const std::vector<ResumeResult>& results, int repeat) {
  if (results.empty()) return;
  std::printf("\nconvert --resume after a cut at 90%%, median of %d:\n\n", repeat);
  std::printf("| Case | Whole run (s) | Rows copied before | Resume (s) | Resume to whole run |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  for (const ResumeResult& r : results) {
    // A resume that cost just the remaining tenth of a whole run would show 0.10; the part above
    // that is work that does not shrink with the rows left.
    std::printf("| %s | %.3f | %lld | %.3f | %.2f |\n", r.c->label, r.whole_s,
                static_cast<long long>(r.copied_before), r.resume_s, r.resume_s / r.whole_s);
  }
}

}  // namespace notes_bench
