#include <gtest/gtest.h>
#include <iconv.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <limits>

#include "conversion/qeldb_notes_support.h"
#include "demo_db.h"
#include "support/test_support.h"

namespace qel {
namespace {

using db::Value;
using test::Inspect;
using test::RecordingWindowSystem;
using test::RunSql;
using Strings = std::vector<std::string>;

// An independent reading of UTF-16LE bytes (valid text only), to check the
// conversion against.
std::string IconvUtf16Le(const db::Bytes& bytes) {
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  // Two bytes of UTF-16 become at most three of UTF-8, so twice the input is room enough; the 4
  // keeps the buffer from being empty when the body is.
  std::string out(bytes.size() * 2 + 4, '\0');
  // iconv wants a non-const pointer to its input but does not write through it, so the cast only
  // suits its signature.
  char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  std::size_t in_left = bytes.size(), out_left = out.size();
  char* o = out.data();
  const std::size_t rc = iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  // iconv returns -1 for input that ends inside a code unit, so a body of odd length cannot be
  // checked with this function.
  EXPECT_NE(rc, static_cast<std::size_t>(-1));
  // iconv lowers out_left by what it writes; the rest of the buffer is unused and is cut off.
  out.resize(out.size() - out_left);
  return out;
}

// PRAGMA wal_checkpoint(TRUNCATE) from a connection of its own: 0 when the
// whole log could be copied back and reset, 1 when a reader or writer held it.
int FullCheckpointBusy(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* st = nullptr;
  // Stays -1 when the statement cannot be prepared or gives no row, so a failure to ask differs
  // from both answers, 0 and 1.
  int busy = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    busy = sqlite3_column_int(st, 0);
  }
  // The statement has to go first: sqlite3_close refuses to close a connection that still has one,
  // and the file would stay open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return busy;
}

// Row i has the id i + 1. For i = 4 the values are 5, 1, 2.0 and the UTF-16LE bytes of "n4".
demo::Note SmallNote(std::int64_t i) {
  return {i + 1, i % 3, 0.5 * static_cast<double>(i), demo::Utf16Le("n" + std::to_string(i))};
}

// Convert reads `path` and `shared` anew at each call, so a test may point them elsewhere between
// calls. What earlier calls recorded is not cleared here: a test that calls twice clears what it
// compares.
class ConvertTest : public ::testing::Test {
 protected:
  // One call of the service on `path`, through a connection that records (and
  // where asked refuses) every statement. Returns the result, or nullopt when
  // the call ended with an error (kept in `error`).
  std::optional<std::int32_t> Convert() {
    auto conn = test::OpenRefusing(path, shared);
    try {
      return test::ConvertOnce(*conn, ws, statuses);
    } catch (const db::Error& e) {
      error = e;
      return std::nullopt;
    }
  }

  test::TempDir dir;
  // Members are initialised in the order they are declared, so `dir` has to stand before `path`.
  std::string path = dir.File("notes.db");
  std::shared_ptr<test::RefusingConnection::Shared> shared =
      std::make_shared<test::RefusingConnection::Shared>();
  test::RecordingWindowSystem ws;
  Strings statuses;
  // Written only when a call ends with an error and not reset by a later success, so it means
  // something only after nullopt.
  db::Error error{0, ""};
};

// In the order they are sent: notes must give up its name before new_notes can take it, and the
// indexes go on the table that holds the name afterwards. Element k is swap step k + 1, which the
// test of failed steps counts on.
const Strings kSwapStatements = {
    "sp_rename @objname='notes',@newname='old_notes'",
    "sp_rename @objname='new_notes',@newname='notes'",
    "CREATE INDEX [NoteID] ON notes(NoteID)\r\n",
    "CREATE INDEX [ClassID] ON notes(ClassID)\r\n",
    "CREATE INDEX [Time_stamp] ON notes(Time_stamp)\r\n",
};
// Compared byte for byte, line ends included. NoteText alone may be null, so a note without a body
// can be stored while one without an id is refused.
const std::string kCreateTable =
    "CREATE TABLE new_notes(\r\n"
    "    NoteID INT NOT NULL\r\n"
    ",   ClassID INT NOT NULL\r\n"
    ",   Time_stamp FLOAT(53) NOT NULL\r\n"
    ",   NoteText NTEXT\r\n"
    ")\r\n";

TEST_F(ConvertTest, ConvertsEveryNoteAndKeepsTheOriginalAsOldNotes) {
  std::vector<demo::Note> notes = demo::DemoNotes(600);
  auto units = [](std::size_t n) { return std::string(n, 'a'); };
  // Bodies at the piece boundary: exactly one piece, one byte more (an odd
  // length), and a surrogate pair split by the boundary.
  notes.push_back({601, 1, 1.0, db::Bytes(demo::Utf16Le(units(4096)))});
  db::Bytes odd = demo::Utf16Le(units(4096));
  odd.push_back(0x41);
  notes.push_back({602, 1, 1.0, odd});
  notes.push_back({603, 1, 1.0, demo::Utf16Le(units(4095) + "\xf0\x9f\x98\x80" + units(10))});
  demo::CreateNotesDatabase(path, notes);

  ASSERT_EQ(Convert(), 0);
  EXPECT_EQ(statuses, (Strings{"Starting Conversion", "Processed 250 notes...",
                               "Processed 500 notes...", "Completed Conversion (0)"}));
  EXPECT_TRUE(ws.boxes.empty());
  Strings sent = {kCreateTable};
  sent.insert(sent.end(), kSwapStatements.begin(), kSwapStatements.end());
  EXPECT_EQ(shared->statements, sent);

  const Inspect db(path);
  EXPECT_EQ(db.Tables(), (Strings{"notes", "old_notes"}));
  EXPECT_EQ(db.DeclaredType("notes", "NoteText"), "NTEXT");
  EXPECT_EQ(db.Indexes("notes"), (Strings{"ClassID", "NoteID", "Time_stamp"}));
  EXPECT_EQ(db.Indexes("old_notes"), (Strings{"ClassID", "NoteID", "Time_stamp"}));

  const auto text = db.Column("notes", "NoteText");
  const auto original = db.Column("old_notes", "NoteText");
  const auto ids = db.Column("notes", "NoteID");
  ASSERT_EQ(text.size(), notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ids[i], Value::Integer(*notes[i].note_id));
    if (!notes[i].body) {
      EXPECT_TRUE(text[i].IsNull());
      EXPECT_TRUE(original[i].IsNull());
      continue;
    }
    EXPECT_EQ(original[i], Value::Binary(*notes[i].body));
    if (notes[i].note_id == 602) {
      EXPECT_EQ(text[i], Value::Text(units(4096) + "A"));  // the odd byte kept as U+0041
    } else {
      EXPECT_EQ(text[i], Value::Text(IconvUtf16Le(*notes[i].body)));
    }
  }
  EXPECT_EQ(db.Column("notes", "Time_stamp"), db.Column("old_notes", "Time_stamp"));
  EXPECT_EQ(db.Column("notes", "ClassID"), db.Column("old_notes", "ClassID"));

  // A second call finds the column converted.
  statuses.clear();
  shared->statements.clear();
  EXPECT_EQ(Convert(), 1);
  EXPECT_EQ(statuses, Strings{"Starting Conversion"});
  EXPECT_TRUE(shared->statements.empty());
}

// A declared column named rowid hides the engine's row number under that
// name; the copy must still take every row once, each with its own body.
TEST_F(ConvertTest, AColumnNamedRowidNeitherSwapsNorLosesRows) {
  RunSql(path,
         "CREATE TABLE notes(NoteID INT,ClassID INT,Time_stamp FLOAT,NoteText IMAGE,rowid INT);"
         "INSERT INTO notes VALUES(1,1,1,CAST('a' AS BLOB),2),(2,1,1,CAST('b' AS BLOB),1),"
         "(3,1,1,CAST('c' AS BLOB),NULL);");
  ASSERT_EQ(Convert(), 0) << error.Description();
  const Inspect db(path);
  EXPECT_EQ(db.Column("notes", "NoteID"),
            (std::vector<Value>{Value::Integer(1), Value::Integer(2), Value::Integer(3)}));
  EXPECT_EQ(db.Column("notes", "NoteText"),
            (std::vector<Value>{Value::Text("a"), Value::Text("b"), Value::Text("c")}));
  EXPECT_EQ(db.Column("old_notes", "rowid"),
            (std::vector<Value>{Value::Integer(2), Value::Integer(1), Value()}));
}

// A database file renamed over while the conversion runs: what was written
// went to the file that was opened, so the run must not report success, and
// the file now at the path is left as it is.
TEST_F(ConvertTest, AFileReplacedDuringTheRunIsReportedAsAFailure) {
  demo::CreateNotesDatabaseWith(path, 300, SmallNote);
  const std::string other = dir.File("other.db");
  demo::CreateNotesDatabaseWith(other, 5, SmallNote);
  const std::string other_bytes = [&] {
    std::ifstream in(other, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  db::Connection conn;
  conn.Open(test::SqliteConnectionString(path));
  qeldbNotesSupport service(ws);
  service.OnStatus([&](const std::string& s) {
    statuses.push_back(s);
    if (s == "Processed 250 notes...") std::filesystem::rename(other, path);
  });
  EXPECT_EQ(service.ConvertRecordsetToText(conn), -1);
  ASSERT_EQ(ws.boxes.size(), 1u);
  EXPECT_NE(ws.boxes[0].first.find("Rename Current To Old Failed: "), std::string::npos);
  EXPECT_NE(ws.boxes[0].first.find("was replaced during the run"), std::string::npos)
      << ws.boxes[0].first;
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), other_bytes);
}

// After the disk fills up during the copy, the journal mode found at the
// start (a rollback journal) is put back at once; where that fails for want
// of room too, the error says that the file stays in write-ahead-log mode.
// The disk is a small memory file system, mounted by a child process in a
// mount namespace of its own.
TEST(ConvertDiskFull, SaysWhenTheJournalModeCouldNotBePutBack) {
  test::TempDir dir;
  const std::string made = dir.File("made.db");
  demo::CreateNotesDatabaseWith(made, 3000, [](std::int64_t i) {
    demo::Note n = SmallNote(i);
    n.body = demo::Utf16Le(std::string(400, static_cast<char>('a' + i % 26)));
    return n;
  });
  const std::filesystem::path disk = dir.path() / "disk";
  std::filesystem::create_directory(disk);
  const auto size = std::filesystem::file_size(made);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    auto say = [&](const std::string& text) {
      if (write(pipe_fds[1], text.data(), text.size()) < 0) _exit(3);
      _exit(0);
    };
    const std::string options = "size=" + std::to_string(size + 160 * 1024);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("qeltest", disk.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      say(std::string("skip: no memory file system of the test's own: ") + std::strerror(errno));
    }
    const std::string path = (disk / "notes.db").string();
    std::filesystem::copy_file(made, path);
    std::string said = "no error";
    try {
      RecordingWindowSystem ws;
      Strings statuses;
      test::ConvertOnce(test::SqliteConnectionString(path), ws, statuses);
    } catch (const db::Error& e) {
      said = std::to_string(e.Number()) + " " + e.Description();
    }
    // The file's header: 2 and 2 at bytes 18 and 19 for a write-ahead log.
    std::ifstream in(path, std::ios::binary);
    char header[20] = {};
    in.read(header, sizeof header);
    say(said + (header[18] == 2 ? "|wal" : "|rollback"));
  }
  close(pipe_fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (said.rfind("skip: ", 0) == 0) GTEST_SKIP() << said;
  EXPECT_EQ(said.rfind(std::to_string(SQLITE_FULL) + " database or disk is full", 0), 0u) << said;
  EXPECT_NE(said.find("The database stays in write-ahead-log mode"), std::string::npos) << said;
  EXPECT_NE(said.find("PRAGMA journal_mode=DELETE puts it back"), std::string::npos) << said;
  EXPECT_EQ(said.substr(said.size() - 4), "|wal") << said;
}

// Calls the service directly instead of through Convert, because its status handler has to look
// into the file while the run is under way.
TEST_F(ConvertTest, ReportsProgressEvery250StoredRows) {
  struct Case {
    int rows;
    Strings progress;
  };
  const Case cases[] = {
      {0, {}},
      {249, {}},
      {250, {"Processed 250 notes..."}},
      {1000,
       {"Processed 250 notes...", "Processed 500 notes...", "Processed 750 notes...",
        "Processed 1000 notes..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    test::TempDir d;
    path = d.File("n.db");
    statuses.clear();
    demo::CreateNotesDatabaseWith(path, c.rows, SmallNote);
    // The event for a row comes after that row is stored.
    std::vector<std::int64_t> stored_at_event;
    auto conn = test::OpenRefusing(path, shared);
    qeldbNotesSupport service(ws);
    service.OnStatus([&](const std::string& s) {
      statuses.push_back(s);
      // Only progress events are inspected: new_notes does not exist yet at the starting message
      // and has become notes by the completed one.
      if (s.rfind("Processed ", 0) != 0) return;
      stored_at_event.push_back(Inspect(path).Count("new_notes"));
      // Nothing of the run is open at an event: another connection can
      // checkpoint the whole log and reset it.
      EXPECT_EQ(FullCheckpointBusy(path), 0);
    });
    EXPECT_EQ(service.ConvertRecordsetToText(*conn), 0);
    Strings expected = {"Starting Conversion"};
    expected.insert(expected.end(), c.progress.begin(), c.progress.end());
    expected.push_back("Completed Conversion (0)");
    EXPECT_EQ(statuses, expected);
    // The first event must find 250 rows and the fourth 1000, so none comes early or late.
    for (std::size_t k = 0; k < stored_at_event.size(); ++k) {
      EXPECT_EQ(stored_at_event[k], 250 * static_cast<std::int64_t>(k + 1));
    }
    EXPECT_EQ(Inspect(path).Count("notes"), c.rows);
    EXPECT_EQ(Inspect(path).Indexes("notes"), (Strings{"ClassID", "NoteID", "Time_stamp"}));
  }
}

TEST_F(ConvertTest, AlreadyWideTextStopsAtOnceWithOne) {
  demo::CreateNotesDatabase(path, {SmallNote(0)}, "NTEXT");
  EXPECT_EQ(Convert(), 1);
  EXPECT_EQ(statuses, Strings{"Starting Conversion"});
  EXPECT_TRUE(shared->statements.empty());
  EXPECT_TRUE(ws.boxes.empty());
  EXPECT_EQ(Inspect(path).Tables(), Strings{"notes"});
}

// Only NTEXT counts as converted. NVARCHAR(200) holds wide text too, but goes through the whole
// copy, and its text must come out the same.
TEST_F(ConvertTest, AnotherWideTypeIsConverted) {
  demo::CreateNotesDatabase(path, {SmallNote(0), SmallNote(1)}, "NVARCHAR(200)");
  EXPECT_EQ(Convert(), 0);
  EXPECT_EQ(Inspect(path).Column("notes", "NoteText"),
            (std::vector<Value>{Value::Text("n0"), Value::Text("n1")}));
}

TEST_F(ConvertTest, ALeftOverNewNotesStopsAtTheTableCreation) {
  demo::CreateNotesDatabase(path, {SmallNote(0)});
  RunSql(path, "CREATE TABLE new_notes(x INT); INSERT INTO new_notes VALUES (42)");
  EXPECT_EQ(Convert(), -1);
  EXPECT_EQ(statuses, Strings{"Starting Conversion"});
  EXPECT_EQ(
      ws.boxes,
      (std::vector<std::pair<std::string, int>>{
          {"Create Table Failed: There is already an object named 'new_notes' in the database.",
           48}}));
  EXPECT_EQ(shared->statements, Strings{kCreateTable});
  EXPECT_EQ(Inspect(path).Column("new_notes", "x"), std::vector<Value>{Value::Integer(42)});
  EXPECT_EQ(Inspect(path).Count("notes"), 1);
}

// Both cases fail while the column's type is being looked up, before any statement is sent: one
// has no notes table, the other no NoteText column. The error reaches the caller and no box is
// shown.
TEST_F(ConvertTest, FailuresBeforeTheCopyEndTheCallWithTheErrorAndChangeNothing) {
  struct Case {
    const char* setup;
    std::int64_t number;
    const char* description;
  };
  const Case cases[] = {
      {"CREATE TABLE other(x INT)", SQLITE_ERROR, "no such table: notes"},
      {"CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp FLOAT)", db::errc::kItemNotFound,
       "Item cannot be found in the collection corresponding to the requested name or ordinal."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    test::TempDir d;
    path = d.File("n.db");
    statuses.clear();
    RunSql(path, c.setup);
    const Strings tables = Inspect(path).Tables();
    EXPECT_EQ(Convert(), std::nullopt);
    EXPECT_EQ(error.Number(), c.number);
    EXPECT_EQ(error.Description(), c.description);
    EXPECT_EQ(statuses, Strings{"Starting Conversion"});
    EXPECT_TRUE(shared->statements.empty());
    EXPECT_EQ(Inspect(path).Tables(), tables);
  }
  EXPECT_TRUE(ws.boxes.empty());
}

TEST_F(ConvertTest, ARefusedRowEndsTheCallKeepingTheRowsBeforeIt) {
  demo::CreateNotesDatabaseWith(path, 400, [](std::int64_t i) {
    demo::Note n = SmallNote(i);
    if (i == 299) n.note_id = std::nullopt;
    return n;
  });
  EXPECT_EQ(Convert(), std::nullopt);
  EXPECT_EQ(error.Number(), SQLITE_CONSTRAINT_NOTNULL);
  EXPECT_EQ(error.Description(), "NOT NULL constraint failed: new_notes.NoteID");
  EXPECT_EQ(statuses, (Strings{"Starting Conversion", "Processed 250 notes..."}));
  EXPECT_TRUE(ws.boxes.empty());
  EXPECT_EQ(Inspect(path).Count("new_notes"), 299);
  EXPECT_EQ(Inspect(path).Count("notes"), 400);
  EXPECT_EQ(Inspect(path).Tables(), (Strings{"new_notes", "notes"}));

  // Until new_notes is removed by other means, the next call stops at the creation.
  statuses.clear();
  EXPECT_EQ(Convert(), -1);
  EXPECT_EQ(ws.boxes.at(0).first,
            "Create Table Failed: There is already an object named 'new_notes' in the database.");
}

// The counter stops at 2147483647: the row stored after it has reached the
// limit ends the call with an overflow error, and that row stays stored. The
// counter starts near the limit, so that a few rows reach it.
TEST_F(ConvertTest, TheRowCounterOverflowsAfterTheRowStoredAt2147483647) {
  demo::CreateNotesDatabaseWith(path, 5, SmallNote);
  constexpr std::int32_t kLimit = std::numeric_limits<std::int32_t>::max();
  static_assert((kLimit - 147) % qeldbNotesSupport::kProgressEvery == 0);

  auto conn = test::OpenRefusing(path, shared);
  qeldbNotesSupport service(ws);
  service.OnStatus([&](const std::string& message) { statuses.push_back(message); });
  // Rows 1 and 2 take the counter to the limit; row 3 is stored and its
  // count overflows; rows 4 and 5 are never copied.
  service.StartRowCounterAt(kLimit - 2);
  try {
    service.ConvertRecordsetToText(*conn);
    ADD_FAILURE() << "the call returned";
  } catch (const db::Error& e) {
    error = e;
  }
  EXPECT_EQ(error.Number(), db::errc::kOverflow);
  EXPECT_EQ(error.Description(), "Overflow");
  EXPECT_EQ(statuses, Strings{"Starting Conversion"});
  EXPECT_TRUE(ws.boxes.empty());
  EXPECT_EQ(shared->statements, Strings{kCreateTable});
  EXPECT_EQ(Inspect(path).Count("new_notes"), 3);
  EXPECT_EQ(Inspect(path).Count("notes"), 5);
  EXPECT_EQ(Inspect(path).Tables(), (Strings{"new_notes", "notes"}));

  // Counted up to the limit, a row gives its progress message as usual.
  const std::string other = dir.File("other.db");
  demo::CreateNotesDatabaseWith(other, 150, SmallNote);
  auto other_conn = test::OpenRefusing(other, shared);
  qeldbNotesSupport near_limit(ws);
  statuses.clear();
  near_limit.OnStatus([&](const std::string& message) { statuses.push_back(message); });
  near_limit.StartRowCounterAt(kLimit - 150);
  EXPECT_EQ(near_limit.ConvertRecordsetToText(*other_conn), 0);
  EXPECT_EQ(statuses, (Strings{"Starting Conversion", "Processed 2147483500 notes...",
                               "Completed Conversion (0)"}));
}

TEST_F(ConvertTest, AFailedSwapStepIsReportedOnceAndSkipsTheRest) {
  struct Case {
    int step;  // 1 to 5
    const char* description;
    const char* box;
    Strings tables;
    Strings indexes;  // on notes
  };
  // Steps already done are not undone. After a failure at step 2 no table is called notes, hence
  // no indexes; from step 3 on, the indexes made before the refused one remain. Step 3 has an
  // empty description, and the box then ends after the colon.
  const Case cases[] = {
      {1,
       "words",
       "Rename Current To Old Failed: words",
       {"new_notes", "notes"},
       {"ClassID", "NoteID", "Time_stamp"}},
      {2, "words", "Rename New to Current Failed: words", {"new_notes", "old_notes"}, {}},
      {3, "", "Create Index on NoteID Failed: ", {"notes", "old_notes"}, {}},
      {4, "words", "Create Index on Class ID Failed: words", {"notes", "old_notes"}, {"NoteID"}},
      {5,
       "words",
       "Create Index on TimeStamp Failed: words",
       {"notes", "old_notes"},
       {"ClassID", "NoteID"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    test::TempDir d;
    path = d.File("n.db");
    statuses.clear();
    ws.boxes.clear();
    demo::CreateNotesDatabaseWith(path, 3, SmallNote);
    // A new object drops the statements and the refusal of the case before.
    shared = std::make_shared<test::RefusingConnection::Shared>();
    shared->refuse_prefix = kSwapStatements[c.step - 1];
    shared->refusal = db::Error(4242, c.description);

    EXPECT_EQ(Convert(), -1);
    EXPECT_EQ(ws.boxes, (std::vector<std::pair<std::string, int>>{{c.box, 48}}));
    // Once the rows are copied, the closing message is sent even if the swap fails, with the
    // result in it. A failed table creation ends without one.
    EXPECT_EQ(statuses, (Strings{"Starting Conversion", "Completed Conversion (-1)"}));
    Strings sent = {kCreateTable};
    // The refused statement is itself recorded, so step 2 leaves three entries: the creation and
    // two renames.
    sent.insert(sent.end(), kSwapStatements.begin(), kSwapStatements.begin() + c.step);
    EXPECT_EQ(shared->statements, sent);
    EXPECT_EQ(Inspect(path).Tables(), c.tables);
    EXPECT_EQ(Inspect(path).Indexes("notes"), c.indexes);
    // The copied rows are in new_notes until the second rename has succeeded.
    EXPECT_EQ(Inspect(path).Count(c.step == 1 || c.step == 2 ? "new_notes" : "notes"), 3);
  }
}

TEST_F(ConvertTest, ALeftOverOldNotesIsRefusedByTheServerAtTheFirstRename) {
  demo::CreateNotesDatabaseWith(path, 3, SmallNote);
  RunSql(path, "CREATE TABLE old_notes(x INT)");
  EXPECT_EQ(Convert(), -1);
  EXPECT_EQ(ws.boxes.at(0).first,
            "Rename Current To Old Failed: Error: The new name 'old_notes' is already in use as "
            "a object name and would cause a duplicate that is not permitted.");
  // The refused rename leaves notes with its old column type, and the finished copy stays under
  // new_notes.
  EXPECT_EQ(Inspect(path).DeclaredType("notes", "NoteText"), "IMAGE");
  EXPECT_EQ(Inspect(path).Count("new_notes"), 3);
}

}  // namespace
}  // namespace qel
