// The writer of the online tests on the embedded engine, and what the tests
// read back beside it: the writer is a process of its own (online_writer)
// that inserts, updates and deletes rows of notes at a steady rate until
// told to stop, and keeps its own record of what each row must hold; the
// tests then read notes row by row in the record's form and compare.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "demo_db.h"
#include "support/test_support.h"

namespace qel::test {

// The notes the tests start with: row `i` (from 0) has NoteID i + 1, a
// body of text with non-ASCII characters (every 97th a long one, every
// 50th from the fourth none at all).
demo::Note WriterRow(std::int64_t i);

// The bytes at `p` in lower-case hexadecimal; "." for none.
std::string Hex(const void* p, int n);

// A connection of the test's own, straight to the engine (a lock of
// another connection is waited for up to 30 s).
class NotesDb {
 public:
  explicit NotesDb(const std::string& path);
  ~NotesDb();
  NotesDb(const NotesDb&) = delete;
  NotesDb& operator=(const NotesDb&) = delete;

  // Fails the test on an error.
  void Exec(const std::string& sql);
  // Names of the tables and triggers ("table notes", "trigger ..."), sorted.
  std::vector<std::string> Objects();
  // notes row by row as the writer records rows: "ClassID Time_stamp body",
  // the body "-" for NULL, else `text_prefix` and the hex of a text's
  // UTF-16LE form, or `bytes_prefix` and the hex of bytes. A NoteID held
  // twice reads "more than one row".
  std::map<std::int64_t, std::string> Notes(const std::string& text_prefix,
                                            const std::string& bytes_prefix);
  // The first column of the first row of `sql`; -1 without one.
  std::int64_t Number(const std::string& sql);
  std::int64_t MaxId() { return Number("SELECT MAX(NoteID) FROM notes"); }
  // Waits until `sql` gives at least `n` (true), for at most a minute.
  bool WaitFor(const std::string& sql, std::int64_t n);

 private:
  sqlite3* db_ = nullptr;
};

// What the writer says at its end.
struct WriterRecord {
  std::int64_t writes = -1, refused = -1, converted = -1;
  double longest_wait_ms = 0, copy_wait_ms = -1;
  std::map<std::int64_t, std::string> rows;  // as NotesDb::Notes reads them
};

// The writer process on the database `path`, at `rate` writes a second,
// its choices drawn from `seed`, from its start until Stop; killed if it is
// not stopped.
class WriterProcess {
 public:
  WriterProcess(const TempDir& dir, const std::string& path, unsigned seed, int rate);
  ~WriterProcess();
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;

  // Tells it to stop, waits up to 180 s for its end, and reads its record.
  WriterRecord Stop();

 private:
  std::string record_, stop_;
  pid_t pid_ = -1;
};

}  // namespace qel::test
