/*
 * Measures the online conversion while another process keeps writing to the same table, and
 * compares the table with that writer's own record afterwards. RunOnlineCase is the parent: a
 * repeat runs the plain conversion, the online one alone, the online one beside a writer and the
 * writer alone, each from a fresh table. The writer is this same program started again, running
 * OnlineWriterStep; the two talk through the files ready, stop and attempts and through name=value
 * lines. Rates and waits come from laying the writer's attempts over the times at which the parent
 * read the converter's messages, which needs a clock whose epoch both processes share.
 */
#include "notes_bench_online.h"

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "notes_bench_cases.h"
#include "notes_bench_embedded.h"
#include "notes_bench_tds.h"

namespace notes_bench {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How long anything may take before it is killed and reported: the program
// and verify, the writer after it was told to stop, the writer's start.
constexpr seconds kProgramBound{900};
constexpr seconds kStopBound{120};
constexpr seconds kReadyBound{180};
// The writer gives up by itself after this.
constexpr seconds kWriterGivesUp{1800};

bool Exists(const fs::path& p) {
  // An error while looking counts as not there, so a loop that polls for the file goes on instead
  // of throwing.
  std::error_code ec;
  return fs::exists(p, ec);
}

void Touch(const fs::path& p) { std::ofstream(p).put('x'); }

// A process started by the parent, its standard output and error read
// through pipes (each line of the error with the time it came), killed when
// it outlives its bound.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      for (const int fd : {out[0], out[1], err[0], err[1]}) close(fd);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    // The parent has to give up its write ends: while it held them, read would never report the
    // end of the stream.
    close(out[1]);
    close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
  }
  ~Child() {
    // Without a status the process may still run, as when an exception passes through the parent,
    // so it is killed and reaped. With one it was reaped already and its pid may belong to another
    // process.
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (const int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads what the process wrote, for up to `wait`.
  void Read(milliseconds wait) {
    // poll skips a descriptor of -1, so a stream already closed costs nothing here, and with both
    // closed the call is a plain sleep of `wait`.
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(wait.count())) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds_[i], buf, sizeof buf);
      // End of the stream or an error: both close it for good, and the -1 tells Wait that nothing
      // more will come from it.
      if (n <= 0) {
        close(fds_[i]);
        fds_[i] = -1;
        continue;
      }
      std::string& to = i == 0 ? out_ : err_;
      to.append(buf, static_cast<std::size_t>(n));
      if (i == 1) {
        // An unfinished line stays in err_ until its rest arrives: of "ab", a newline and "cd",
        // the line "ab" is added and "cd" kept. The time is that of reading, close to that of
        // writing because poll wakes on new data.
        for (std::size_t end; (end = err_.find('\n')) != std::string::npos;) {
          err_lines_.push_back({Clock::now(), err_.substr(0, end)});
          err_.erase(0, end + 1);
        }
      }
    }
  }
  bool Running() {
    // Once the process was reaped its pid must not be waited for again, so the kept status answers
    // from then on. ended_ is the moment the end was noticed here, which Wait looks for between
    // its reads.
    if (status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    ended_ = Clock::now();
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // The exit status, once the process ended within `bound` of now; else it
  // is killed and `what` reported.
  int Wait(seconds bound, const std::string& what) {
    const Clock::time_point deadline = Clock::now() + bound;
    while (Running()) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // Any value will do: it keeps the destructor from signalling a pid that was just reaped.
        status_ = -1;
        throw std::runtime_error(what + " did not end within " + std::to_string(bound.count()) +
                                 " s and was killed");
      }
      // Reading while waiting is needed, not just a pause: a process that fills a pipe nobody
      // empties would block in its write and never end.
      Read(milliseconds(20));
    }
    // What it wrote last; a process it left behind holding the pipes is not
    // waited for past the bound.
    while ((fds_[0] >= 0 || fds_[1] >= 0) && Clock::now() < deadline) Read(milliseconds(100));
    // Text without a closing newline becomes a last line, so Err() has it too.
    if (!err_.empty()) err_lines_.push_back({Clock::now(), err_});
    err_.clear();
    return *status_;
  }

  Clock::time_point started() const { return started_; }
  Clock::time_point ended() const { return ended_; }
  // Holds after Wait has returned; before that ended_ is not set.
  double Seconds() const { return std::chrono::duration<double>(ended_ - started_).count(); }
  const std::string& out() const { return out_; }
  const std::vector<std::pair<Clock::time_point, std::string>>& err_lines() const {
    return err_lines_;
  }
  std::string Err() const {
    std::string all;
    for (const auto& line : err_lines_) all += line.second + "\n";
    return all;
  }

 private:
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  std::optional<int> status_;
  Clock::time_point started_, ended_;
  std::string out_, err_;
  std::vector<std::pair<Clock::time_point, std::string>> err_lines_;
};

// ---- The writer --------------------------------------------------------------

struct Row {
  std::int64_t class_id = 0;
  double time_stamp = 0;
  std::optional<std::string> body;  // UTF-16LE bytes, as a byte body or as text
};
using Rows = std::map<std::int64_t, Row>;

// One write: the row's new content, or its deletion.
struct Change {
  std::int64_t id = 0;
  // Neither flag set means an update. For a deletion the id alone is used.
  bool remove = false, insert = false;
  Row row;
};

// The writer's side of an engine: one transaction a write.
class Notes {
 public:
  virtual ~Notes() = default;
  // notes row by row; a NoteID found twice is reported in `duplicates`.
  virtual Rows Read(std::int64_t& duplicates) = 0;
  // Starts the write's transaction (on the embedded engine, with the write
  // lock).
  virtual bool Begin() = 0;
  // Whether the cut-over has been made (old_notes exists), inside the
  // transaction.
  virtual bool Converted() = 0;
  // A false from Begin, Write or Commit is explained by Error(), to be asked before Rollback: that
  // runs another statement, and SQLite keeps the message of its latest call.
  virtual bool Write(const Change& c) = 0;
  virtual bool Commit() = 0;
  virtual void Rollback() = 0;
  virtual std::string Error() = 0;
};

class EmbeddedNotes : public Notes {
 public:
  explicit EmbeddedNotes(const std::string& path) {
    // Without SQLITE_OPEN_CREATE a wrong path fails here instead of starting an empty database.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + path);
    }
    // A write that finds the conversion holding the lock waits, as an
    // application's does.
    sqlite3_busy_timeout(db_, 120000);
  }
  ~EmbeddedNotes() override { sqlite3_close(db_); }

  Rows Read(std::int64_t& duplicates) override {
    Rows rows;
    sqlite3_stmt* st = Prepare("SELECT NoteID, ClassID, Time_stamp, NoteText FROM notes");
    while (sqlite3_step(st) == SQLITE_ROW) {
      Row r{sqlite3_column_int64(st, 1), sqlite3_column_double(st, 2), std::nullopt};
      // The stored type tells which side of the cut-over the row is on: text is fetched as UTF-16,
      // a blob as it stands, so the same note gives the same bytes either way and the record can
      // be compared with both.
      if (sqlite3_column_type(st, 3) == SQLITE_TEXT) {
        // The engine's UTF-16 is the machine's order: little-endian here.
        const void* p = sqlite3_column_text16(st, 3);
        // Asked after column_text16, the length is that of the UTF-16 text in bytes: "ab" gives 4.
        r.body = std::string(static_cast<const char*>(p),
                             static_cast<std::size_t>(sqlite3_column_bytes16(st, 3)));
      } else if (sqlite3_column_type(st, 3) != SQLITE_NULL) {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, 3));
        // SQLite returns a null pointer for a blob of no bytes; it becomes an empty body here,
        // which is not the same as NULL.
        r.body = std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 3)));
      }
      if (!rows.emplace(sqlite3_column_int64(st, 0), r).second) ++duplicates;
    }
    sqlite3_finalize(st);
    return rows;
  }
  // A plain BEGIN would take the write lock at the first write, after Converted had looked;
  // IMMEDIATE takes it now, so the answer holds until the commit.
  bool Begin() override { return Exec("BEGIN IMMEDIATE"); }
  bool Converted() override {
    sqlite3_stmt* st = Prepare("SELECT 1 FROM sqlite_master WHERE name = 'old_notes'");
    const bool found = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return found;
  }
  bool Write(const Change& c) override {
    // The three statements share the numbers ?1 to ?4, so one set of binds serves them; DELETE
    // uses ?1 alone.
    sqlite3_stmt* st =
        Prepare(c.remove   ? "DELETE FROM notes WHERE NoteID = ?1"
                : c.insert ? "INSERT INTO notes (NoteID, ClassID, Time_stamp, NoteText) "
                             "VALUES (?1, ?2, ?3, ?4)"
                           : "UPDATE notes SET ClassID = ?2, Time_stamp = ?3, NoteText = ?4 "
                             "WHERE NoteID = ?1");
    sqlite3_bind_int64(st, 1, c.id);
    if (!c.remove) {
      sqlite3_bind_int64(st, 2, c.row.class_id);
      sqlite3_bind_double(st, 3, c.row.time_stamp);
      // A body left unbound is NULL to SQLite. A present one is bound as a blob, the form notes
      // has before the cut-over.
      if (c.row.body) {
        sqlite3_bind_blob(st, 4, c.row.body->data(), static_cast<int>(c.row.body->size()),
                          SQLITE_TRANSIENT);
      }
    }
    // An UPDATE that matched no row is DONE too; the comparison at the end would then report the
    // row as missing.
    const bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    return ok;
  }
  bool Commit() override { return Exec("COMMIT"); }
  // The result is ignored because the writer also calls this when no transaction is open, as after
  // a refused BEGIN, and ROLLBACK then merely fails.
  void Rollback() override { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }
  std::string Error() override {
    return std::string(sqlite3_errmsg(db_)) + " (" + std::to_string(sqlite3_extended_errcode(db_)) +
           ")";
  }

 private:
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sql) + ": " + Error());
    }
    return st;
  }
  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == 0; }

  sqlite3* db_ = nullptr;
};

// On the T-SQL server, through the driver manager and FreeTDS; each write a
// transaction of its own (autocommit off).
class TdsNotes : public Notes {
 public:
  TdsNotes() {
    SQLSetConnectAttr(tds_.dbc(), SQL_ATTR_AUTOCOMMIT,
                      reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  }

  Rows Read(std::int64_t& duplicates) override {
    Rows rows;
    SQLHSTMT h = tds_.Statement();
    Tds::Check(
        SQLExecDirect(h, Tds::Text("SELECT NoteID, ClassID, Time_stamp, NoteText FROM notes"),
                      SQL_NTS),
        SQL_HANDLE_STMT, h, "select");
    SQLCHAR name[64];
    SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    // The type of the fourth column tells whether the table is converted: wide text after the
    // cut-over, bytes before it. It settles how the bodies of this read are fetched.
    SQLDescribeCol(h, 4, name, sizeof name, &name_length, &type, &size, &digits, &nullable);
    const bool text = type == SQL_WLONGVARCHAR || type == SQL_WVARCHAR || type == SQL_WCHAR;
    for (SQLRETURN rc; (rc = SQLFetch(h)) != SQL_NO_DATA;) {
      Tds::Check(rc, SQL_HANDLE_STMT, h, "fetch");
      SQLBIGINT id = 0, class_id = 0;
      double ts = 0;
      SQLLEN ind = 0;
      // The columns are taken from left to right with the long one last, the order ODBC drivers
      // can be counted on to support.
      SQLGetData(h, 1, SQL_C_SBIGINT, &id, 0, &ind);
      SQLGetData(h, 2, SQL_C_SBIGINT, &class_id, 0, &ind);
      SQLGetData(h, 3, SQL_C_DOUBLE, &ts, 0, &ind);
      Row r{class_id, ts, std::nullopt};
      // The body in pieces; a wide piece ends with a terminating unit.
      char piece[16384];
      const SQLLEN room = text ? sizeof piece - 2 : sizeof piece;
      std::string body;
      for (;;) {
        rc = SQLGetData(h, 4, text ? SQL_C_WCHAR : SQL_C_BINARY, piece, sizeof piece, &ind);
        if (rc == SQL_NO_DATA) break;
        Tds::Check(rc, SQL_HANDLE_STMT, h, "get data");
        if (ind == SQL_NULL_DATA) break;
        // Set even when no byte follows, so that an empty body stays distinct from NULL.
        r.body.emplace();
        // The indicator holds what was left before this call, so more than `room` means a full
        // piece. A binary body of 40,000 bytes comes as 16,384, 16,384 and 7,232, with 40,000,
        // 23,616 and 7,232 in `ind`; the last call returns SQL_SUCCESS and ends the loop.
        const SQLLEN got = ind == SQL_NO_TOTAL || ind > room ? room : ind;
        body.append(piece, static_cast<std::size_t>(got));
        if (rc == SQL_SUCCESS) break;
      }
      if (r.body) r.body = body;
      if (!rows.emplace(id, r).second) ++duplicates;
    }
    tds_.Free(h);
    // With autocommit off the SELECT opened a transaction; ending it keeps the writer from sitting
    // on one while it waits for its next write.
    SQLEndTran(SQL_HANDLE_DBC, tds_.dbc(), SQL_COMMIT);
    return rows;
  }
  // The first statement begins the transaction; an UPDATE of no row takes
  // the write's lock on notes first, so that whether old_notes exists is
  // read after any cut-over the write waited for (else a write that waited
  // would land, as bytes, in the converted table).
  bool Begin() override {
    SQLHSTMT h = tds_.Statement();
    const bool ok = Try([&] {
      Tds::Check(
          SQLExecDirect(h, Tds::Text("UPDATE notes SET NoteID = NoteID WHERE 1 = 0"), SQL_NTS),
          SQL_HANDLE_STMT, h, "lock");
      return true;
    });
    tds_.Free(h);
    return ok;
  }
  bool Converted() override {
    // An empty answer is taken as no such table, and a query that fails counts as not converted
    // too.
    return Try([&] { return !tds_.One("SELECT OBJECT_ID('old_notes')").empty(); });
  }
  bool Write(const Change& c) override {
    SQLHSTMT h = tds_.Statement();
    const bool ok = Try([&] {
      // ODBC keeps the addresses given to SQLBindParameter and reads them at execution, so these
      // variables must outlive SQLExecDirect; hence the whole write sits in one lambda.
      SQLBIGINT id = c.id, class_id = c.row.class_id;
      double ts = c.row.time_stamp;
      SQLLEN zero = 0;
      SQLLEN body_ind = c.row.body ? static_cast<SQLLEN>(c.row.body->size()) : SQL_NULL_DATA;
      // The size declared for the parameter is at least 1, since drivers may reject 0; the true
      // length, 0 included, goes in body_ind.
      const std::size_t body_size = c.row.body ? std::max<std::size_t>(1, c.row.body->size()) : 1;
      char none = 0;
      SQLPOINTER body = c.row.body ? const_cast<char*>(c.row.body->data()) : &none;
      std::string sql;
      if (c.remove) {
        sql = "DELETE FROM notes WHERE NoteID = ?";
        SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &id, 0, &zero);
      } else {
        // NoteID comes last in both texts, so the four parameters bind alike for an insert and an
        // update.
        sql = c.insert ? "INSERT INTO notes (ClassID, Time_stamp, NoteText, NoteID) VALUES "
                         "(?, ?, ?, ?)"
                       : "UPDATE notes SET ClassID = ?, Time_stamp = ?, NoteText = ? WHERE "
                         "NoteID = ?";
        SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &class_id, 0,
                         &zero);
        SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &ts, 0, &zero);
        SQLBindParameter(h, 3, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, body_size, 0, body,
                         0, &body_ind);
        SQLBindParameter(h, 4, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &id, 0, &zero);
      }
      Tds::Check(SQLExecDirect(h, Tds::Text(sql), SQL_NTS), SQL_HANDLE_STMT, h, "write");
      return true;
    });
    // Reached on failure as well, because Try has caught the exception by then.
    tds_.Free(h);
    return ok;
  }
  bool Commit() override {
    return Try([&] {
      Tds::Check(SQLEndTran(SQL_HANDLE_DBC, tds_.dbc(), SQL_COMMIT), SQL_HANDLE_DBC, tds_.dbc(),
                 "commit");
      return true;
    });
  }
  void Rollback() override { SQLEndTran(SQL_HANDLE_DBC, tds_.dbc(), SQL_ROLLBACK); }
  std::string Error() override { return error_; }

 private:
  template <typename F>
  bool Try(F f) {
    // Turns what Tds::Check throws into the false that the writer expects, and keeps the message
    // for Error().
    try {
      return f();
    } catch (const std::runtime_error& e) {
      error_ = e.what();
      return false;
    }
  }

  Tds tds_;
  std::string error_;
};

// Each attempt of the writer: when it asked, how long it waited until its
// commit (or until it found the cut-over made), and how it ended: 'w'
// written, 'c' the cut-over found (rolled back, the writer stops writing),
// 'r' refused.
struct Attempt {
  std::int64_t asked_ns;
  double wait_ms;
  char kind;
};

// The next write: a new row 3 times in 10, else an update of a row there
// or, 2 times in 10, its deletion; one body in 10 NULL, the others bodies of
// the case's size.
Change NextChange(std::mt19937& random, const Rows& rows, std::int64_t& next_id,
                  std::size_t bytes) {
  // One draw settles it: 0 to 2 insert, 3 to 7 update, 8 and 9 delete, and 5 also means a NULL
  // body. With no row left, any draw inserts.
  const int op = std::uniform_int_distribution<int>(0, 9)(random);
  Change c;
  if (op < 3 || rows.empty()) {
    c.id = next_id++;
    c.insert = true;
  } else {
    // Takes the first row at or above a random number, which steps over the gaps that deletions
    // leave. With ids 1, 4 and 9 and next_id 10, a draw of 5 gives 9, and a draw of 10 runs off
    // the end and wraps to 1.
    auto it = rows.lower_bound(
        std::uniform_int_distribution<std::int64_t>(rows.begin()->first, next_id)(random));
    if (it == rows.end()) it = rows.begin();
    c.id = it->first;
    c.remove = op >= 8;
  }
  c.row.class_id = std::uniform_int_distribution<std::int64_t>(1, 9)(random);
  c.row.time_stamp = std::uniform_real_distribution<double>(40000, 50000)(random);
  if (op != 5) {
    const qel::demo::Note n =
        MakeNote(std::uniform_int_distribution<std::int64_t>(0, 1 << 20)(random), bytes);
    c.row.body = std::string(n.body->begin(), n.body->end());
  }
  return c;
}

std::int64_t Nanoseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

int OnlineWriterStep(const std::string& engine, const std::string& db, const std::string& dir,
                     unsigned seed, int rate, std::size_t body_bytes) {
  std::unique_ptr<Notes> notes;
  if (engine == "tds") {
    notes = std::make_unique<TdsNotes>();
  } else {
    notes = std::make_unique<EmbeddedNotes>(db);
  }
  std::int64_t duplicates = 0;
  // This is the record: what notes must hold at the end. It changes after a successful commit and
  // at no other time, so a write that was refused or rolled back leaves no trace in it.
  Rows rows = notes->Read(duplicates);
  std::mt19937 random(seed);
  // Numbers above the highest are used once and never again, so a deleted row does not come back
  // under its old id.
  std::int64_t next_id = rows.empty() ? 1 : rows.rbegin()->first + 1;
  std::int64_t writes = 0, refused = 0;
  bool cut_over_found = false;
  std::vector<Attempt> attempts;
  attempts.reserve(1 << 16);
  const fs::path stop = fs::path(dir) / "stop";
  // A rate of 500 makes a period of 2000 microseconds; a rate below 1 counts as 1, which avoids a
  // division by zero.
  const auto period = std::chrono::microseconds(1000000 / std::max(1, rate));
  const Clock::time_point give_up = Clock::now() + kWriterGivesUp;
  // Touched after the read, because the parent starts the conversion on seeing it and the record
  // has to predate that.
  Touch(fs::path(dir) / "ready");
  // A write late on its time (it waited for a lock) is followed at once by
  // the next: the target rate is kept on average.
  Clock::time_point next = Clock::now();
  while (!Exists(stop) && Clock::now() < give_up) {
    // From here on the writer sends nothing, since its byte bodies no longer fit the table, but it
    // stays until told to stop so that it can make the comparison.
    if (cut_over_found) {
      std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    next += period;
    std::this_thread::sleep_until(next);
    const Change c = NextChange(random, rows, next_id, body_bytes);
    const Clock::time_point asked = Clock::now();
    auto waited = [&] {
      return std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    };
    bool ok = notes->Begin();
    if (ok && notes->Converted()) {
      notes->Rollback();
      attempts.push_back({Nanoseconds(asked), waited(), 'c'});
      cut_over_found = true;
      continue;
    }
    ok = ok && notes->Write(c) && notes->Commit();
    // Measured before the error handling below, whose own statements are not part of the wait.
    const double wait_ms = waited();
    if (!ok) {
      const std::string why = notes->Error();
      notes->Rollback();
      // A write made between the look and the cut-over's commit may find
      // the table changed under it.
      const bool converted = notes->Converted();
      // On the T-SQL server the look itself opened a transaction, so it has to be ended; on the
      // embedded engine this call has nothing to end.
      notes->Rollback();
      attempts.push_back({Nanoseconds(asked), wait_ms, converted ? 'c' : 'r'});
      // A write that failed because of the cut-over is expected and not counted as refused.
      if (converted) {
        cut_over_found = true;
      } else if (++refused <= 5) {
        std::fprintf(stderr, "online writer: write refused: %s\n", why.c_str());
      }
      continue;
    }
    attempts.push_back({Nanoseconds(asked), wait_ms, 'w'});
    ++writes;
    if (c.remove) {
      rows.erase(c.id);
    } else {
      rows[c.id] = c.row;
    }
  }
  {
    std::ofstream out(fs::path(dir) / "attempts");
    for (const Attempt& a : attempts)
      out << a.asked_ns << ' ' << a.wait_ms << ' ' << a.kind << '\n';
  }
  // notes must now hold the record: byte bodies before the cut-over, the
  // same UTF-16LE as text after it.
  const Rows now = notes->Read(duplicates);
  // Starts from the repeated NoteIDs of both reads, so a doubled row counts as a difference even
  // when its content is right.
  std::int64_t different = duplicates;
  for (const auto& [id, row] : rows) {
    const auto it = now.find(id);
    const bool same = it != now.end() && it->second.class_id == row.class_id &&
                      it->second.time_stamp == row.time_stamp && it->second.body == row.body;
    if (!same && ++different <= 5) {
      std::fprintf(stderr, "online writer: NoteID %lld %s\n", static_cast<long long>(id),
                   it == now.end() ? "is missing from notes" : "differs from the record");
    }
  }
  // The first pass finds rows lost or changed; this one finds rows too many, such as a deletion
  // that the conversion undid.
  for (const auto& [id, row] : now) {
    if (rows.count(id) == 0 && ++different <= 5) {
      std::fprintf(stderr, "online writer: NoteID %lld is in notes, not in the record\n",
                   static_cast<long long>(id));
    }
  }
  Report("writes", static_cast<long>(writes));
  Report("refused", static_cast<long>(refused));
  Report("cut_over_found", static_cast<long>(cut_over_found));
  Report("rows", static_cast<long>(rows.size()));
  Report("different", static_cast<long>(different));
  // Differences do not fail the step: the parent reads the count and throws.
  return 0;
}

namespace {

// ---- The parent --------------------------------------------------------------

// The writer started, once it has read notes and is about to write.
class StartedWriter {
 public:
  StartedWriter(const OnlineCase& c, const std::string& db, const fs::path& dir, unsigned seed)
      : dir_(dir) {
    // A leftover "ready" would end the wait below at once, and a leftover "stop" would end the
    // writer before its first write.
    for (const char* f : {"ready", "stop", "attempts"}) fs::remove(dir / f);
    child_ = std::make_unique<Child>(
        "/proc/self/exe",
        std::vector<std::string>{"--online-writer", c.tds ? "tds" : "embedded", db, dir.string(),
                                 std::to_string(seed), std::to_string(kWriterRate),
                                 std::to_string(c.body_bytes)});
    const Clock::time_point deadline = Clock::now() + kReadyBound;
    while (!Exists(dir / "ready")) {
      if (!child_->Running()) throw std::runtime_error("the writer ended before it began");
      if (Clock::now() > deadline) throw std::runtime_error("the writer did not begin in time");
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  // Stops it; it then compares notes with its record.
  StepResult Stop(const std::string& what) {
    Touch(dir_ / "stop");
    if (child_->Wait(kStopBound, what + ": the writer") != 0) {
      throw std::runtime_error(what + ": the writer failed: " + child_->Err());
    }
    std::fputs(child_->Err().c_str(), stderr);
    StepResult r;
    std::istringstream lines(child_->out());
    for (std::string line; std::getline(lines, line);) {
      if (const std::size_t eq = line.find('='); eq != std::string::npos) {
        r.values[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
    if (r.Number("different") != 0) {
      throw std::runtime_error(what + ": notes differs from the writer's record in " +
                               r.values["different"] + " rows");
    }
    // Read once the process has ended, so the file is complete; attempts() is empty until then.
    std::ifstream in(dir_ / "attempts");
    Attempt a{};
    while (in >> a.asked_ns >> a.wait_ms >> a.kind) attempts_.push_back(a);
    return r;
  }
  const std::vector<Attempt>& attempts() const { return attempts_; }

 private:
  fs::path dir_;
  std::unique_ptr<Child> child_;
  std::vector<Attempt> attempts_;
};

// The writes the writer finished within [from, to], a second.
double Rate(const std::vector<Attempt>& attempts, Clock::time_point from, Clock::time_point to) {
  const std::int64_t a = Nanoseconds(from), b = Nanoseconds(to);
  std::int64_t n = 0;
  for (const Attempt& w : attempts) {
    // The moment of the commit is rebuilt from the two fields: 2.5 ms of wait adds 2,500,000 ns to
    // the time of asking.
    const auto done = w.asked_ns + static_cast<std::int64_t>(w.wait_ms * 1e6);
    if (w.kind == 'w' && done >= a && done <= b) ++n;
  }
  return static_cast<double>(n) / std::chrono::duration<double>(to - from).count();
}

// The longest wait of an attempt that was waiting at some moment of
// [from, to].
double LongestWait(const std::vector<Attempt>& attempts, Clock::time_point from,
                   Clock::time_point to) {
  const std::int64_t a = Nanoseconds(from), b = Nanoseconds(to);
  double longest = 0;
  for (const Attempt& w : attempts) {
    const auto done = w.asked_ns + static_cast<std::int64_t>(w.wait_ms * 1e6);
    // Tests whether two spans overlap and then counts the wait in full: one from 90 to 130 ms
    // gives 40 ms for a window from 100 to 120. Refused attempts count too.
    if (done >= a && w.asked_ns <= b) longest = std::max(longest, w.wait_ms);
  }
  return longest;
}

// The figure after `key` in the program's standard error, or -1.
double Figure(const std::string& err, const std::string& key) {
  const std::size_t at = err.find(key);
  // strtod stops at the first character that is no number, so "writers were held for 0.042 s"
  // gives 0.042.
  return at == std::string::npos ? -1 : std::strtod(err.c_str() + at + key.size(), nullptr);
}

// Whether the program refused --online before changing anything.
bool Refused(const Child& program) {
  const std::string err = program.Err();
  return err.find("convert --online: ") != std::string::npos &&
         err.find("Nothing was changed.") != std::string::npos;
}

// A step of this program (making, resetting the table), within the bound.
void Step(const std::vector<std::string>& args) {
  Child step("/proc/self/exe", args);
  if (step.Wait(kProgramBound, "step " + args.front()) != 0) {
    throw std::runtime_error("step " + args.front() + " failed:\n" + step.Err());
  }
}

void Verify(const std::vector<std::string>& cs, const std::string& what) {
  Child v(QEL_CLI_PROGRAM, {"verify", cs[0], cs[1]});
  if (v.Wait(kProgramBound, what + ": verify") != 0) {
    throw std::runtime_error(what + ": verify found a difference:\n" + v.out());
  }
}

}  // namespace

OnlineResult RunOnlineCase(const OnlineCase& c, const fs::path& dir, int repeat) {
  fs::create_directories(dir);
  const fs::path source = dir / "source.db";
  const fs::path db = dir / "run.db";
  std::string cs_text;
  if (c.tds) {
    std::fprintf(stderr, "%s: making %lld rows of %zu bytes on the T-SQL server...\n", c.id,
                 static_cast<long long>(c.rows), c.body_bytes);
    Step({"--tds-make", std::to_string(c.rows), std::to_string(c.body_bytes)});
    cs_text = TdsAdoString();
  } else {
    std::fprintf(stderr, "%s: making %lld rows of %zu bytes...\n", c.id,
                 static_cast<long long>(c.rows), c.body_bytes);
    Step({"--make", source.string(), std::to_string(c.rows), std::to_string(c.body_bytes)});
    cs_text = SqliteConnectionString(db.string());
  }
  const std::vector<std::string> cs = {"-c", cs_text};
  // The writer does not use a path on the server; the "-" keeps the positions of its arguments.
  const std::string writer_db = c.tds ? "-" : db.string();
  // Back to the table as made (the server: as the last run left old_notes).
  auto fresh = [&] {
    if (c.tds) {
      Step({"--tds-reset"});
    } else {
      // A -wal or -journal file left from the last run would be applied to the new copy, so they
      // go with the database.
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        fs::remove(db.string() + suffix);
      }
      fs::copy_file(source, db);
    }
  };
  const std::vector<std::string> online = {"convert", "--online", "--quiet", cs[0], cs[1]};

  OnlineResult r{&c};
  std::vector<double> plain, alone, beside, to_cut, alone_rate, copy_rate, copy_wait, cut_wait,
      held;
  for (int i = 0; i < repeat; ++i) {
    const std::string run = std::string(c.id) + ": run " + std::to_string(i + 1);
    fresh();
    Child p(QEL_CLI_PROGRAM, {"convert", "--quiet", cs[0], cs[1]});
    if (p.Wait(kProgramBound, run + ": convert") != 0)
      throw std::runtime_error(run + ": convert failed");
    plain.push_back(p.Seconds());
    Verify(cs, run + ": convert");

    // --online, no writer.
    fresh();
    Child o(QEL_CLI_PROGRAM, online);
    const int o_status = o.Wait(kProgramBound, run + ": convert --online");
    // A refusal is a result on the T-SQL server and an error on the embedded engine; a failure
    // without the refusal's two phrases is an error on both.
    r.refused = o_status != 0 && Refused(o);
    if (r.refused && !c.tds) throw std::runtime_error(run + ": refused:\n" + o.Err());
    if (!r.refused) {
      if (o_status != 0) throw std::runtime_error(run + ": convert --online failed:\n" + o.Err());
      alone.push_back(o.Seconds());
      Verify(cs, run + ": convert --online");
    }

    // --online beside the writer. The run's copy and catch-up last until
    // its first cut-over attempt asks for the lock.
    fresh();
    // Stands in as the length of the lone writer's run when --online is refused; otherwise the
    // time beside the writer replaces it.
    double duration = plain.back();
    {
      StartedWriter writer(c, writer_db, dir, 100 + static_cast<unsigned>(i));
      Child w(QEL_CLI_PROGRAM, online);
      // The program is waited for before the writer is stopped, so the writer lives through the
      // cut-over and then compares its record with the converted table.
      const int w_status = w.Wait(kProgramBound, run + ": convert --online beside the writer");
      const StepResult record = writer.Stop(run);
      r.writes = static_cast<std::int64_t>(record.Number("writes"));
      r.refused_writes += static_cast<std::int64_t>(record.Number("refused"));
      if (r.refused) {
        if (w_status == 0 || !Refused(w)) {
          throw std::runtime_error(run + ": refused alone, not beside the writer:\n" + w.Err());
        }
      } else {
        if (w_status != 0) {
          throw std::runtime_error(run + ": convert --online beside the writer failed:\n" +
                                   w.Err());
        }
        if (record.Number("cut_over_found") != 1) {
          throw std::runtime_error(run + ": the writer never found the cut-over made");
        }
        // Without a message of the first attempt the whole run counts as copy.
        Clock::time_point cut = w.ended();
        for (const auto& [at, line] : w.err_lines()) {
          if (line.find("cut-over attempt 1 of") != std::string::npos) {
            cut = at;
            break;
          }
        }
        const double h = Figure(w.Err(), "writers were held for ");
        if (h < 0) throw std::runtime_error(run + ": no figure of writers held:\n" + w.Err());
        duration = w.Seconds();
        beside.push_back(duration);
        to_cut.push_back(std::chrono::duration<double>(cut - w.started()).count());
        held.push_back(h);
        copy_rate.push_back(Rate(writer.attempts(), w.started(), cut));
        // The two windows meet at `cut`, so a write waiting at that moment counts in both.
        copy_wait.push_back(LongestWait(writer.attempts(), w.started(), cut));
        cut_wait.push_back(LongestWait(writer.attempts(), cut, w.ended()));
        Verify(cs, run + ": convert --online beside the writer");
      }
    }

    // The writer alone, as long as the run beside it took.
    fresh();
    {
      StartedWriter writer(c, writer_db, dir, 200 + static_cast<unsigned>(i));
      const Clock::time_point from = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(duration));
      const Clock::time_point to = Clock::now();
      writer.Stop(run + ": the writer alone");
      alone_rate.push_back(Rate(writer.attempts(), from, to));
    }
    if (r.refused) {
      std::fprintf(stderr, "%s: convert %.3f s; --online refused; the writer alone %.0f writes/s\n",
                   run.c_str(), plain.back(), alone_rate.back());
    } else {
      std::fprintf(stderr,
                   "%s: convert %.3f s, --online %.3f s, beside the writer %.3f s (%.3f s to "
                   "the cut-over); writes/s %.0f alone, %.0f during the copy; longest wait "
                   "%.1f ms during the copy, %.1f ms at the cut-over; writers held %.3f s\n",
                   run.c_str(), plain.back(), alone.back(), beside.back(), to_cut.back(),
                   alone_rate.back(), copy_rate.back(), copy_wait.back(), cut_wait.back(),
                   held.back());
    }
  }
  if (c.tds) {
    Step({"--tds-clean"});
  } else {
    fs::remove_all(dir);
  }
  r.plain_s = Median(plain);
  r.alone_rate = Median(alone_rate);
  // When refused, the vectors below are empty and there is no largest element to take.
  if (!r.refused) {
    r.online_s = Median(alone);
    r.online_writer_s = Median(beside);
    r.copy_s = Median(to_cut);
    r.copy_rate = Median(copy_rate);
    r.copy_wait_ms = Median(copy_wait);
    r.cut_wait_ms = Median(cut_wait);
    r.cut_wait_worst_ms = *std::max_element(cut_wait.begin(), cut_wait.end());
    r.held_s = Median(held);
    r.held_worst_s = *std::max_element(held.begin(), held.end());
  }
  return r;
}

void PrintOnlineTable(const std::vector<OnlineResult>& results, int repeat) {
  if (results.empty()) return;
  std::printf(
      "\nconvert --online beside a writer at %d writes/s (inserts, updates, deletes, one "
      "transaction each), median of %d (worst run in brackets):\n\n",
      kWriterRate, repeat);
  std::printf(
      "| Case | Plain convert (s) | --online (s) | --online beside the writer (s) | Of which up "
      "to the cut-over (s) | Writer alone (writes/s) | Writer during the copy (writes/s) | Kept | "
      "Longest write wait during the copy (ms) | Longest write wait at the cut-over (ms) | "
      "Writers held, as reported (s) |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const OnlineResult& r : results) {
    if (r.refused) {
      std::printf(
          "| %s | %.3f | refused | refused | refused | %.0f | refused | refused | refused "
          "| refused | refused |\n",
          r.c->label, r.plain_s, r.alone_rate);
      continue;
    }
    // Kept is the writer's rate during the copy over its rate alone: 180 against 200 writes/s
    // prints 0.90.
    std::printf(
        "| %s | %.3f | %.3f | %.3f | %.3f | %.0f | %.0f | %.2f | %.1f | %.1f (%.1f) | "
        "%.3f (%.3f) |\n",
        r.c->label, r.plain_s, r.online_s, r.online_writer_s, r.copy_s, r.alone_rate, r.copy_rate,
        r.copy_rate / r.alone_rate, r.copy_wait_ms, r.cut_wait_ms, r.cut_wait_worst_ms, r.held_s,
        r.held_worst_s);
  }
  std::printf(
      "\nThe copy (with the catch-up): from the program's start to its first cut-over attempt. "
      "Targets: writers held at the cut-over under 1 s on 100,000 notes; the writer keeps at "
      "least half its rate during the copy.\n");
  for (const OnlineResult& r : results) {
    if (r.refused) {
      std::printf("%s: --online refused on this engine\n", r.c->label);
      continue;
    }
    // Both figures must pass, and with their worst run: 0.8 s held as reported but a write that
    // waited 1,200 ms prints "NOT under".
    std::printf(
        "%s: writers held %s 1 s (worst %.3f s, longest write wait there %.1f ms); "
        "rate kept %.2f, %s; %lld writes refused\n",
        r.c->label, r.held_worst_s < 1 && r.cut_wait_worst_ms < 1000 ? "under" : "NOT under",
        r.held_worst_s, r.cut_wait_worst_ms, r.copy_rate / r.alone_rate,
        r.copy_rate >= r.alone_rate / 2 ? "met" : "MISSED",
        static_cast<long long>(r.refused_writes));
  }
}

}  // namespace notes_bench
