/*
 * Runs a separate writer program against a SQLite notes database and lets a test read that
 * database over its own connection. A WriterProcess forks the program with the paths of a record
 * file and a stop file; Stop creates the stop file, waits for the exit and parses the record. Its
 * rows take the same "class time body" form that NotesDb::Notes builds from the table, keyed by
 * NoteID, so the two maps can be compared. NotesDb also runs statements and polls counts while the
 * writer is at work.
 */
#include "writer_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

namespace qel::test {

demo::Note WriterRow(std::int64_t i) {
  std::optional<db::Bytes> body;
  // A null body comes at i = 3, 53, 103 and so on; i = 0, 97, 194 get 9000 more characters.
  if (i % 50 != 3) {
    std::string text = "note " + std::to_string(i + 1) + " caf\xc3\xa9 \xe4\xbc\x9a";
    if (i % 97 == 0) text += std::string(9000, 'x');
    body = demo::Utf16Le(text);
  }
  return {i + 1, i % 5, 40000.0 + static_cast<double>(i), body};
}

std::string Hex(const void* p, int n) {
  std::string hex;
  for (int i = 0; i < n; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", static_cast<const unsigned char*>(p)[i]);
    hex += two;
  }
  // An empty value still has to be one word, since Stop splits the record at blanks; "." also
  // keeps it apart from the "-" of a null.
  return hex.empty() ? "." : hex;
}

NotesDb::NotesDb(const std::string& path) {
  sqlite3_open(path.c_str(), &db_);
  // A statement that meets another connection's lock retries for up to 30 seconds before it fails
  // as busy.
  sqlite3_busy_timeout(db_, 30000);
}

NotesDb::~NotesDb() { sqlite3_close(db_); }

void NotesDb::Exec(const std::string& sql) {
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << sql << ": " << (error ? error : "");
  sqlite3_free(error);
}

std::vector<std::string> NotesDb::Objects() {
  std::vector<std::string> names;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db_,
                     "SELECT type || ' ' || name FROM sqlite_master WHERE type IN "
                     "('table','trigger') AND name NOT LIKE 'sqlite_%' ORDER BY 1",
                     -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  return names;
}

std::map<std::int64_t, std::string> NotesDb::Notes(const std::string& text_prefix,
                                                   const std::string& bytes_prefix) {
  std::map<std::int64_t, std::string> rows;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db_, "SELECT NoteID, ClassID, Time_stamp, NoteText FROM notes", -1, &st,
                     nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string body;
    switch (sqlite3_column_type(st, 3)) {
      case SQLITE_NULL:
        body = "-";
        break;
      case SQLITE_TEXT: {
        // The text must be fetched as UTF-16 before its bytes are counted, so the two calls cannot
        // share one argument list, whose order of evaluation is open.
        const void* p = sqlite3_column_text16(st, 3);
        body = text_prefix + Hex(p, sqlite3_column_bytes16(st, 3));
        break;
      }
      default:
        body = bytes_prefix + Hex(sqlite3_column_blob(st, 3), sqlite3_column_bytes(st, 3));
    }
    char line[64];
    // 17 significant digits keep distinct doubles distinct: class 2 at 40002.0 with a null body
    // gives "2 40002 -".
    std::snprintf(line, sizeof line, "%lld %.17g ",
                  static_cast<long long>(sqlite3_column_int64(st, 1)),
                  sqlite3_column_double(st, 2));
    const auto [at, first] = rows.emplace(sqlite3_column_int64(st, 0), line + body);
    // A repeated NoteID would otherwise vanish in the map; this text makes the comparison fail
    // instead.
    if (!first) at->second = "more than one row";
  }
  sqlite3_finalize(st);
  return rows;
}

std::int64_t NotesDb::Number(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  // Stays -1 when the statement does not prepare or yields no row, so WaitFor keeps polling for a
  // table that does not exist yet.
  std::int64_t n = -1;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  return n;
}

bool NotesDb::WaitFor(const std::string& sql, std::int64_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Number(sql) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

WriterProcess::WriterProcess(const TempDir& dir, const std::string& path, unsigned seed, int rate)
    : record_(dir.File("record.txt")), stop_(dir.File("stop")) {
  pid_ = fork();
  if (pid_ == 0) {
    const std::string s = std::to_string(seed), r = std::to_string(rate);
    execl(QEL_ONLINE_WRITER, QEL_ONLINE_WRITER, path.c_str(), record_.c_str(), stop_.c_str(),
          s.c_str(), r.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit ends the child without running the exit handlers and
    // stream flushes it inherited from the test.
    _exit(127);
  }
}

WriterProcess::~WriterProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

WriterRecord WriterProcess::Stop() {
  std::ofstream(stop_).put('x');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Once waitpid has reaped the child its pid is gone and this probe fails; success means the
  // deadline passed first.
  if (kill(pid_, 0) == 0) {
    ADD_FAILURE() << "the writer did not stop";
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Keeps the destructor from killing a process that may since have been given the same pid.
  pid_ = -1;
  WriterRecord rec;
  std::ifstream in(record_);
  std::string word;
  in >> word >> rec.writes >> word >> rec.refused >> word >> rec.converted >> word >>
      rec.longest_wait_ms >> word >> rec.copy_wait_ms;
  std::int64_t id;
  std::string class_id, ts, body;
  while (in >> id >> class_id >> ts >> body) rec.rows[id] = class_id + " " + ts + " " + body;
  return rec;
}

}  // namespace qel::test
