/*
 * Fills notes on the server with known rows, then runs the writer program as a child process and
 * turns the text file it leaves into a map from NoteID to row. A dump and a writing run share the
 * same path: fork and exec, a bounded wait for exit status 0, then parsing of the file. A writing
 * run is ended through a stop file, so Stop has to come before its record is read.
 */
#include "writer_process_tds.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "demo_db.h"

namespace qel::test {

namespace {

// The unsigned char matters: where char is signed, byte c3 would widen to ffffffc3 and be cut to
// "ff".
std::string Hex(const std::string& bytes) {
  std::string hex;
  for (const unsigned char c : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

// Row i's text as UTF-16LE.
std::string Body(std::int64_t i) {
  std::string text = "note " + std::to_string(i + 1) + " caf\xc3\xa9 \xe4\xbc\x9a";
  if (i % 97 == 0) text += std::string(9000, 'x');
  const db::Bytes le = demo::Utf16Le(text);
  return std::string(le.begin(), le.end());
}

// The first word is consumed whether or not it is "writes", so a record without counts still needs
// one word before its rows. A file that cannot be opened gives counts of -1 and no rows.
TdsWriterRecord ReadRecord(const std::string& path) {
  TdsWriterRecord rec;
  std::ifstream in(path);
  std::string word;
  in >> word;
  if (word == "writes") {
    in >> rec.writes >> word >> rec.refused >> word >> rec.converted >> word >> rec.longest_wait_ms;
  }
  std::int64_t id;
  std::string class_id, ts, body;
  while (in >> id >> class_id) {
    if (class_id == "twice") {
      rec.rows[id] = "more than one row";
      continue;
    }
    in >> ts >> body;
    // A NoteID once marked as held twice keeps that mark, whatever later lines say of it.
    if (rec.rows[id] != "more than one row") rec.rows[id] = class_id + " " + ts + " " + body;
  }
  return rec;
}

// Runs the writer with the server's ODBC string in its environment.
pid_t StartWriter(const TdsServer& server, const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("QEL_WRITER_ODBC", server.OdbcConnectionString().c_str(), 1);
    std::vector<char*> argv = {const_cast<char*>(QEL_ONLINE_WRITER_TDS)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QEL_ONLINE_WRITER_TDS, argv.data());
    // Reached only if execv fails; status 127 makes EndedWell return false.
    _exit(127);
  }
  return pid;
}

// Whether the process ended, with status 0, within `bound`.
bool EndedWell(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void MakeWriterNotes(TdsSql& sql, std::int64_t rows, const std::vector<std::string>& drop_first) {
  for (const std::string& t : drop_first) {
    sql.Exec("IF OBJECT_ID('" + t + "') IS NOT NULL DROP TABLE " + t);
  }
  sql.DropConversionTables();
  sql.Exec("CREATE TABLE notes (NoteID INT, ClassID INT, Time_stamp FLOAT(53), NoteText IMAGE)");
  for (std::int64_t at = 0; at < rows; at += 200) {
    std::string insert = "INSERT INTO notes VALUES ";
    for (std::int64_t i = at; i < std::min(rows, at + 200); ++i) {
      // Row index 3 gets NULL, 7 an empty value and 0 a long text, as its index divides by 97.
      const std::string body = i % 50 == 3 ? "NULL" : i % 50 == 7 ? "0x" : "0x" + Hex(Body(i));
      insert += (i == at ? "(" : ",(") + std::to_string(i + 1) + "," + std::to_string(i % 5) + "," +
                std::to_string(40000 + i) + "," + body + ")";
    }
    sql.Exec(insert);
  }
}

std::map<std::int64_t, std::string> DumpNotes(const TdsServer& server, const TempDir& dir) {
  const std::string path = dir.File("dump.txt");
  const pid_t pid = StartWriter(server, {"dump", path});
  EXPECT_TRUE(EndedWell(pid, std::chrono::seconds(60))) << "the dump did not end";
  return ReadRecord(path).rows;
}

TdsWriterProcess::TdsWriterProcess(const TdsServer& server, const TempDir& dir, unsigned seed,
                                   int rate, bool until_converted)
    : record_(dir.File("record.txt")), stop_(dir.File("stop")) {
  std::vector<std::string> args = {"write", record_, stop_, std::to_string(seed),
                                   std::to_string(rate)};
  if (until_converted) args.push_back("until-converted");
  pid_ = StartWriter(server, args);
}

TdsWriterProcess::~TdsWriterProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

TdsWriterRecord TdsWriterProcess::Stop() {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // wait begins.
  std::ofstream(stop_).put('x');
  if (!EndedWell(pid_, std::chrono::seconds(180))) {
    ADD_FAILURE() << "the writer did not end well";
    // A process that ended badly was already reaped by EndedWell; only one still running past the
    // bound is killed here.
    if (kill(pid_, 0) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Keeps the destructor from signalling a process number that is no longer ours.
  pid_ = -1;
  return ReadRecord(record_);
}

}  // namespace qel::test
