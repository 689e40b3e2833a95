#include "db/sqlite/sqlite_provider.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "db/adodb.h"
#include "demo_db.h"
#include "support/test_support.h"

namespace qel::db {
namespace {

using test::Inspect;
using test::RunSql;
using test::SqliteConnectionString;
using test::TempDir;

std::string ReadFile(const std::string& path) {
  // Binary mode and the stream buffer iterators give the bytes as they are, spaces and line ends
  // included. A file that cannot be opened reads as empty.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the error an open ends with and checks that the connection is left closed. If the open
// succeeds, the failure is recorded and the error returned has number 0, which no caller's case
// accepts.
Error OpenError(const std::string& connection_string) {
  Connection c;
  try {
    c.Open(connection_string, "", "", adConnectUnspecified);
  } catch (const Error& e) {
    EXPECT_FALSE(c.IsOpen());
    return e;
  }
  ADD_FAILURE() << "opened";
  return Error(0, "");
}

TEST(SqliteOpen, RefusesAnythingButAnExistingDatabaseAndChangesNothing) {
  TempDir dir;
  const std::string text = dir.File("notes.txt");
  std::ofstream(text) << "these are not database pages\n";
  const std::string empty = dir.File("empty.db");
  // Makes a file of no bytes. The braces matter: with parentheses the line would declare a
  // variable called empty. The temporary closes the file at the end of the statement.
  std::ofstream{empty};
  std::filesystem::create_directory(dir.File("folder"));

  struct Case {
    std::string connection_string;
    std::string expected;
  };
  const Case cases[] = {
      {"Provider=SQLite;Data Source=" + dir.File("missing.db") + ";Password=hunter2",
       "Cannot open database \"" + dir.File("missing.db") + "\": no such file."},
      {"Provider=SQLite;Data Source=" + dir.File("folder"), "it is a directory"},
      {"Provider=SQLite;Data Source=" + text, "file is not a database"},
      {"Provider=SQLite;Data Source=" + empty, "the file is empty"},
      {"Provider=SQLite;Password=hunter2", "No database file was named"},
      {"Provider=Jet;Data Source=x.mdb;Password=hunter2", "Provider cannot be found"},
      {"Data Source=x.db", "No provider was named"},
      {"", "No provider was named"},
      {"Provider=SQLite;Data Source='unterminated;Password=hunter2",
       "Format of the initialization string"},
      // A path holding ';' may hold the rest of a string: it is not named.
      {"Provider=SQLite;Data Source='" + dir.File("missing.db") + ";Password=hunter2'",
       "Cannot open database (the file that Data Source names): no such file."},
      {"Provider='SQLite;Password=hunter2'", "not a provider name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection_string);
    const Error e = OpenError(c.connection_string);
    EXPECT_NE(e.Number(), 0);
    EXPECT_NE(e.Description().find(c.expected), std::string::npos) << e.Description();
    EXPECT_EQ(e.Description().find("hunter2"), std::string::npos);
  }
  // SQLite can create a file that is not there and takes an empty one for a new database, so both
  // must be found as they were before the refused opens.
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing.db")));
  EXPECT_EQ(ReadFile(text), "these are not database pages\n");
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
  // The three entries are notes.txt, empty.db and folder; a journal or other side file would raise
  // the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

// The engine's error on a database in a folder this user cannot write in
// says that the folder is the trouble. Root writes anywhere, so the open
// and the write are made by a child process that has given up root.
TEST(SqliteOpen, AFolderThatIsNotWritableIsNamedAsTheReasonAWriteFails) {
  TempDir dir;
  const std::filesystem::path folder = dir.path() / "ro";
  std::filesystem::create_directory(folder);
  const std::string path = (folder / "notes.db").string();
  demo::CreateNotesDatabase(path, demo::DemoNotes(3));
  // The child has its own copy of memory, so what it caught has to come back through a pipe to be
  // checked here.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The child gives up root for this same id, and must own the folder for the owner's permissions
  // set below to be the ones that apply to it.
  if (getuid() == 0) {
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  // Set only after the database has been made. The folder can still be entered and listed, but
  // SQLite cannot create its journal or log beside the file.
  std::filesystem::permissions(
      folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    // The group goes first, since a process that has given up root may no longer change it.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    std::string said = "no error";
    try {
      Connection conn;
      conn.Open(SqliteConnectionString(path));
      conn.Execute("CREATE TABLE t(a INT)");
    } catch (const Error& e) {
      said = std::to_string(e.Number()) + " " + e.Description();
    }
    if (write(pipe_fds[1], said.data(), said.size()) < 0) _exit(3);
    // _exit ends the child without running the exit handlers or the rest of the tests, which
    // belong to the parent. The codes 2 and 3 tell a failed change of user from a failed write.
    _exit(0);
  }
  // While the parent holds this end open, the pipe never reports its end and the loop below would
  // wait for ever.
  close(pipe_fds[1]);
  std::string said;
  char buf[512];
  // read gives 0 once the child has ended and closed its end, and a negative number on an error;
  // both stop the loop.
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Given back before the first assertion that can leave the test, so the folder's contents can be
  // removed in either case.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(said.find("attempt to write a readonly database"), std::string::npos) << said;
  EXPECT_NE(said.find("the folder that holds the database file is not writable by this user"),
            std::string::npos)
      << said;
}

// Every file of a folder: its bytes and its time of last change.
std::map<std::string, std::pair<std::string, std::int64_t>> Snapshot(
    const std::filesystem::path& folder) {
  std::map<std::string, std::pair<std::string, std::int64_t>> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat st {};
    stat(entry.path().c_str(), &st);
    files[entry.path().filename().string()] = {
        ReadFile(entry.path().string()),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return files;
}

// Runs `sql` through a connection of a child process that then ends without
// closing it, as a program that is killed does: what it wrote stays in the
// log or the journal beside the file.
void WriteAndDie(const std::string& path, const std::string& sql) {
  const pid_t child = fork();
  if (child == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) _exit(2);
    _exit(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The states a database is found in beside its files.
enum class Beside { kNothing, kLogAndIndex, kEmptyLog, kLogWithoutIndex, kHotJournal };

void MakeDatabase(const std::string& path, Beside beside) {
  const bool wal = beside != Beside::kNothing && beside != Beside::kHotJournal;
  RunSql(path, std::string("PRAGMA journal_mode=") + (wal ? "WAL" : "DELETE") +
                   ";CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp FLOAT, "
                   "NoteText IMAGE);INSERT INTO notes VALUES(1, 1, 1.0, x'6100'),"
                   "(2, 1, 1.0, x'6200');");
  switch (beside) {
    case Beside::kNothing:
      break;
    case Beside::kLogAndIndex:
    case Beside::kLogWithoutIndex:
      WriteAndDie(path, "PRAGMA wal_autocheckpoint=0;INSERT INTO notes VALUES(3, 1, 1.0, x'6300')");
      if (beside == Beside::kLogWithoutIndex) std::filesystem::remove(path + "-shm");
      break;
    case Beside::kEmptyLog:
      std::ofstream{path + "-wal"};
      break;
    case Beside::kHotJournal:
      WriteAndDie(path,
                  "PRAGMA cache_size=1;BEGIN;CREATE TABLE filler(b);"
                  "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<5000) "
                  "INSERT INTO filler SELECT randomblob(200) FROM c;"
                  "UPDATE notes SET NoteID = NoteID + 10");
      ASSERT_TRUE(std::filesystem::exists(path + "-journal"));
      break;
  }
}

// What a read-only look at `path` says: the NoteIDs it read, or the error.
std::string LookReadOnly(const std::string& path) {
  try {
    Connection conn;
    conn.SetMode(adModeRead);
    conn.Open(SqliteConnectionString(path));
    Recordset rs;
    rs.Open("notes", conn, adOpenDynamic, adLockReadOnly);
    std::string ids;
    for (; !rs.Eof(); rs.MoveNext()) {
      ids += std::to_string(rs.Fields("NoteID").GetValue().AsInteger()) + " ";
      for (Value v = rs.Fields("NoteText").GetChunk(8192); !v.IsNull();
           v = rs.Fields("NoteText").GetChunk(8192)) {
      }
    }
    return ids;
  } catch (const Error& e) {
    return "error " + std::to_string(e.Number()) + ": " + e.Description();
  }
}

struct ReadOnlyCase {
  Beside beside;
  std::string said;  // the NoteIDs read, or a piece of the refusal
};
const ReadOnlyCase kReadOnlyCases[] = {
    {Beside::kNothing, "1 2 "},
    {Beside::kEmptyLog, "1 2 "},
    {Beside::kLogAndIndex, "1 2 3 "},
    {Beside::kLogWithoutIndex, "the log's index (ending in \"-shm\") is missing"},
    {Beside::kHotJournal, "holds a write that was cut short"},
};

// A read-only look leaves every file beside the database as it was, creates
// none, reads what the log holds, and says why where it cannot read without
// writing.
TEST(SqliteReadOnly, LeavesNoFileBehindAndChangesNone) {
  for (const ReadOnlyCase& c : kReadOnlyCases) {
    SCOPED_TRACE(c.said);
    TempDir dir;
    const std::string path = dir.File("notes.db");
    MakeDatabase(path, c.beside);
    const auto before = Snapshot(dir.path());
    const std::string said = LookReadOnly(path);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_TRUE(Snapshot(dir.path()) == before);
  }
}

// The same in a folder this user cannot write in. Root writes anywhere, so
// the look is made by a child process that has given up root.
TEST(SqliteReadOnly, ReadsInAFolderThatIsNotWritable) {
  for (const ReadOnlyCase& c : kReadOnlyCases) {
    SCOPED_TRACE(c.said);
    TempDir dir;
    const std::filesystem::path folder = dir.path() / "ro";
    std::filesystem::create_directory(folder);
    const std::string path = (folder / "notes.db").string();
    MakeDatabase(path, c.beside);
    // Others may pass through the temporary folder and read the files.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::permissions(
        folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                    std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                    std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    const auto before = Snapshot(folder);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(pipe_fds[0]);
      if (getuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(2);
      }
      if (access(folder.c_str(), W_OK) == 0) _exit(4);  // the folder must not be writable
      const std::string said = LookReadOnly(path);
      if (write(pipe_fds[1], said.data(), said.size()) < 0) _exit(3);
      _exit(0);
    }
    close(pipe_fds[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) said.append(buf, n);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_TRUE(Snapshot(folder) == before);
  }
}

// Data Source is a file's name, never a URI, whatever it begins with or
// holds, for writing and for a read-only look alike (a look at a file with
// a write-ahead log goes through a URI of the provider's own making).
TEST(SqliteOpen, TheDataSourceIsAFileNameNeverAUri) {
  TempDir dir;
  const std::string names[] = {"real.db", "file:real.db", "file:real.db?vfs=unix-none",
                               "file:wal%41.db?mode=rw#x"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    RunSql(dir.File(names[i]), std::string(i == 3 ? "PRAGMA journal_mode=WAL;" : "") +
                                   "CREATE TABLE notes(NoteID INT); INSERT INTO notes VALUES(" +
                                   std::to_string(i) + ");");
  }
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (std::size_t i = 1; i < std::size(names); ++i) {
    for (const bool read_only : {false, true}) {
      SCOPED_TRACE(names[i] + (read_only ? " read-only" : ""));
      const auto before = Snapshot(dir.path());
      try {
        Connection conn;
        if (read_only) conn.SetMode(adModeRead);
        conn.Open("Provider=SQLite;Data Source=" + names[i]);
        Recordset rs;
        rs.Open("notes", conn, adOpenDynamic, adLockReadOnly);
        EXPECT_EQ(rs.Fields("NoteID").GetValue(), Value::Integer(static_cast<int>(i)));
      } catch (const Error& e) {
        ADD_FAILURE() << e.Description();
      }
      if (read_only) {
        EXPECT_TRUE(Snapshot(dir.path()) == before);
      }
    }
  }
  std::filesystem::current_path(was);
  EXPECT_EQ(
      OpenError("Provider=SQLite;Data Source=file:missing.db?x=" + dir.File("real.db"))
          .Description(),
      "Cannot open database \"file:missing.db?x=" + dir.File("real.db") + "\": no such file.");
}

// Whether a file keeps a write-ahead log is its own, kept in it: a file found
// with a rollback journal is left with one, after a run and a nested run.
TEST(SqliteOpen, LeavesTheFilesJournalModeAsItWasFound) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabase(path, demo::DemoNotes(3));
  auto mode = [&] {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
    std::string m = sqlite3_step(st) == SQLITE_ROW
                        ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                        : "";
    sqlite3_finalize(st);
    sqlite3_close(db);
    return m;
  };
  for (const char* found : {"delete", "wal"}) {
    SCOPED_TRACE(found);
    RunSql(path, std::string("PRAGMA journal_mode=") + found);
    ASSERT_EQ(mode(), found);
    {
      Connection outer;
      outer.Open(SqliteConnectionString(path));
      EXPECT_EQ(mode(), "wal");  // while in use
      {
        Connection inner;
        inner.Open(SqliteConnectionString(path));
        inner.Execute("CREATE TABLE t(a INT)");
      }
      // The inner connection's close must not put the old mode back while the outer one is still
      // using the file.
      EXPECT_EQ(mode(), "wal");  // the outer connection still works beside others
      // Also clears the way for the second pass of the loop, which creates t again.
      outer.Execute("DROP TABLE t");
    }
    // With the last connection closed, a file found as "delete" has gone to "wal" and back, while
    // one found as "wal" has stayed so.
    EXPECT_EQ(mode(), found);
  }
}

TEST(SqliteFieldType, ReportsTheServerProvidersNumbersRightAfterOpen) {
  const std::pair<const char*, int> cases[] = {
      {"NTEXT", 203},       {"nvarchar(50)", 202},
      {"NCHAR(10)", 130},   {"IMAGE", 205},
      {"BLOB", 205},        {"VARBINARY(16)", 204},
      {"BINARY(16)", 128},  {"TEXT", 201},
      {"VARCHAR(20)", 200}, {"CHAR(2)", 129},
      {"INT", 3},           {"SMALLINT", 2},
      {"BIGINT", 20},       {"FLOAT", 5},
      {"FLOAT(53)", 5},     {"REAL", 5},
      {"DATETIME", 135},    {"BIT", 11},
  };
  TempDir dir;
  const std::string path = dir.File("types.db");
  std::string create = "CREATE TABLE t(";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Names the columns c0, c1 and so on, giving "c0 NTEXT, c1 nvarchar(50), ...".
    create += (i ? ", c" : "c") + std::to_string(i) + " " + cases[i].first;
  }
  RunSql(path, create + ")");

  Connection conn;
  conn.Open(SqliteConnectionString(path));
  Recordset rs;
  rs.Open("t", conn, adOpenDynamic, adLockReadOnly);
  // The table has no rows, so the types can only come from the declarations and must be known
  // without a current row.
  EXPECT_TRUE(rs.Eof());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Asks for C0 where the column is c0, so the lookup has to ignore case.
    EXPECT_EQ(rs.Fields("C" + std::to_string(i)).Type(), cases[i].second) << cases[i].first;
  }
  // The engine takes no (MAX) in a declaration; the server's forms map all the same.
  EXPECT_EQ(SqliteDeclaredTypeToAdo("NVARCHAR(MAX)"), 203);
  EXPECT_EQ(SqliteDeclaredTypeToAdo("varbinary( max )"), 205);
  EXPECT_EQ(SqliteDeclaredTypeToAdo("VARCHAR(MAX)"), 201);
  try {
    rs.Fields("nosuchcolumn");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), errc::kItemNotFound);
  }
}

TEST(SqliteFieldType, SeesWhatAnotherConnectionChangedMeanwhile) {
  TempDir dir;
  const std::string path = dir.File("nested.db");
  demo::CreateNotesDatabase(path, demo::DemoNotes(2));
  Connection outer;
  outer.Open(SqliteConnectionString(path));
  {
    // The block ends the first recordset before the table is replaced, while the connection stays
    // open. A type remembered by the connection would show up as the old one below.
    Recordset rs;
    rs.Open("notes", outer, adOpenDynamic, adLockReadOnly);
    EXPECT_EQ(rs.Fields("NoteText").Type(), adLongVarBinary);
  }
  RunSql(path, "ALTER TABLE notes RENAME TO old_notes; CREATE TABLE notes(NoteText NTEXT)");
  Recordset rs;
  rs.Open("notes", outer, adOpenDynamic, adLockReadOnly);
  EXPECT_EQ(rs.Fields("NoteText").Type(), adLongVarWChar);
}

// Sizes of the pieces GetChunk(8192) hands out for one body.
std::vector<std::size_t> PieceSizes(Field f, Bytes* all) {
  std::vector<std::size_t> sizes;
  // Null marks the end and not an empty piece: an empty body gives one piece of size 0 and then
  // Null, a null body gives Null at once.
  for (Value v = f.GetChunk(8192); !v.IsNull(); v = f.GetChunk(8192)) {
    sizes.push_back(v.AsBinary().size());
    all->insert(all->end(), v.AsBinary().begin(), v.AsBinary().end());
  }
  return sizes;
}

TEST(SqliteRecordset, ReadsBodiesInPiecesInTableOrder) {
  struct Case {
    std::optional<std::size_t> size;
    std::vector<std::size_t> pieces;
  };
  // 8192 bytes must come as a single piece with no empty one after it, 8193 as 8192 and 1, and
  // 20000 as two full pieces and 3616.
  const Case cases[] = {
      {std::nullopt, {}}, {0, {0}},          {1, {1}},
      {8192, {8192}},     {8193, {8192, 1}}, {20000, {8192, 8192, 3616}},
  };
  TempDir dir;
  const std::string path = dir.File("pieces.db");
  std::vector<demo::Note> notes;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The ids fall from 100 while the rows are inserted in order, so reading by id would give a
    // different order from the table's.
    demo::Note n{static_cast<std::int64_t>(100 - i), 1, 2.5, std::nullopt};
    if (cases[i].size) {
      n.body = Bytes(*cases[i].size);
      // The bytes change with position and row and, in the longer bodies, take every value from 0
      // to 255, which handling them as text would damage.
      for (std::size_t k = 0; k < n.body->size(); ++k) (*n.body)[k] = (k * 7 + i) & 0xFF;
    }
    notes.push_back(n);
  }
  demo::CreateNotesDatabase(path, notes);

  Connection conn;
  conn.Open(SqliteConnectionString(path));
  Recordset rs;
  rs.Open("notes", conn, adOpenDynamic, adLockReadOnly);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_FALSE(rs.Eof());
    EXPECT_EQ(rs.Fields("noteid").GetValue(), Value::Integer(100 - static_cast<int>(i)));
    Bytes all;
    EXPECT_EQ(PieceSizes(rs.Fields("NoteText"), &all), cases[i].pieces) << i;
    // A null body compares as empty here; the list of pieces above is what tells the two apart.
    EXPECT_EQ(all, notes[i].body.value_or(Bytes()));
    EXPECT_TRUE(rs.Fields("NoteText").GetChunk(8192).IsNull());  // stays Null
    rs.MoveNext();
  }
  EXPECT_TRUE(rs.Eof());
}

// Rows are read once each, in the order of the row key, whatever the table
// declares: columns that hide some names of the rowid, a primary key that is
// the rowid, or no rowid at all (the primary key, its collation and its
// directions, and long values read without blob handles). A table that hides
// every name of the rowid is refused.
TEST(SqliteRecordset, ReadsEveryRowOnceWhateverColumnsHideTheRowid) {
  struct Case {
    std::string columns;     // after NoteID, NoteText
    std::string options;     // after the column list
    std::string extra[3];    // the extra columns' values of rows 1, 2, 3
    std::vector<int> order;  // NoteIDs in the order read; empty: refused
  };
  const Case cases[] = {
      {"rowid INT", "", {"2", "1", "NULL"}, {1, 2, 3}},
      {"rowid TEXT", "", {"'b'", "'a'", "NULL"}, {1, 2, 3}},
      {"ROWID INT, oid TEXT", "", {"9, 'z'", "8, 'y'", "NULL, NULL"}, {1, 2, 3}},
      {"rowid INT, _rowid_ INT", "", {"3, 3", "2, 2", "1, 1"}, {1, 2, 3}},
      {"oid INT GENERATED ALWAYS AS (-NoteID)", "", {"", "", ""}, {1, 2, 3}},
      {"rowid INT, oid INT, _rowid_ INT", "", {"1, 1, 1", "2, 2, 2", "3, 3, 3"}, {}},
      {"Id INTEGER PRIMARY KEY", "", {"30", "10", "20"}, {2, 3, 1}},
      {"rowid INTEGER PRIMARY KEY", "", {"30", "10", "20"}, {2, 3, 1}},
      {"k TEXT PRIMARY KEY", " WITHOUT ROWID", {"'z'", "'x'", "'y'"}, {2, 3, 1}},
      {"k TEXT, PRIMARY KEY(k COLLATE NOCASE)", " WITHOUT ROWID", {"'b'", "'C'", "'a'"}, {3, 1, 2}},
      {"a INT, b TEXT, rowid INT, PRIMARY KEY(a DESC, b)",
       " WITHOUT ROWID",
       {"1, 'q', 0", "2, 'q', 0", "1, 'p', 0"},
       {2, 3, 1}},
  };
  const std::string big(20000, 'n');
  const std::optional<Bytes> bodies[] = {Bytes(big.begin(), big.end()), Bytes{'b'}, std::nullopt};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns + c.options);
    TempDir dir;
    const std::string path = dir.File("keys.db");
    std::string sql =
        "CREATE TABLE notes(NoteID INT, NoteText IMAGE, " + c.columns + ")" + c.options + ";";
    const char* body_sql[] = {"CAST(printf('%.*c', 20000, 'n') AS BLOB)", "CAST('b' AS BLOB)",
                              "NULL"};
    for (int i = 0; i < 3; ++i) {
      const bool generated = c.extra[i].empty();
      sql += std::string("INSERT INTO notes") + (generated ? "(NoteID, NoteText)" : "") +
             " VALUES(" + std::to_string(i + 1) + ", " + body_sql[i] +
             (generated ? "" : ", " + c.extra[i]) + ");";
    }
    RunSql(path, sql);

    Connection conn;
    conn.Open(SqliteConnectionString(path));
    Recordset rs;
    if (c.order.empty()) {
      try {
        rs.Open("notes", conn, adOpenDynamic, adLockReadOnly);
        ADD_FAILURE() << "opened";
      } catch (const Error& e) {
        EXPECT_NE(e.Description().find("rowid, oid and _rowid_"), std::string::npos)
            << e.Description();
      }
      continue;
    }
    rs.Open("notes", conn, adOpenDynamic, adLockReadOnly);
    std::vector<int> read;
    for (int steps = 0; !rs.Eof() && steps < 10; ++steps, rs.MoveNext()) {
      const int id = static_cast<int>(rs.Fields("NoteID").GetValue().AsInteger());
      read.push_back(id);
      Bytes all;
      for (Value v = rs.Fields("NoteText").GetChunk(8192); !v.IsNull();
           v = rs.Fields("NoteText").GetChunk(8192)) {
        ASSERT_LE(v.AsBinary().size(), 8192u);
        all.insert(all.end(), v.AsBinary().begin(), v.AsBinary().end());
      }
      if (bodies[id - 1]) {
        EXPECT_EQ(all, *bodies[id - 1]) << id;
        EXPECT_EQ(rs.Fields("NoteText").GetValue(), Value::Binary(*bodies[id - 1])) << id;
      } else {
        EXPECT_TRUE(all.empty()) << id;
        EXPECT_TRUE(rs.Fields("NoteText").GetValue().IsNull()) << id;
      }
    }
    EXPECT_EQ(read, c.order);
    EXPECT_EQ(Inspect(path).Column("notes", "NoteID").size(), 3u);
  }
}

// A view is read as itself: its own rows, in its own order, with their
// bodies, also when the connection writes between two rows (those writes
// are stored by the time the view's last row has been passed); not as the
// table it selects from.
TEST(SqliteRecordset, ReadsAViewAsItself) {
  TempDir dir;
  const std::string path = dir.File("view.db");
  RunSql(path,
         "CREATE TABLE base(NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText IMAGE);"
         "INSERT INTO base VALUES(1, 1, 1.0, CAST(printf('%.*c', 20000, 'a') AS BLOB)),"
         "(2, 1, 1.0, x'62'), (3, 1, 1.0, NULL), (4, 1, 1.0, 'text');"
         "CREATE VIEW notes AS SELECT * FROM base WHERE NoteID <> 2 ORDER BY NoteID DESC;");
  for (const bool write_between : {false, true}) {
    SCOPED_TRACE(write_between);
    Connection conn;
    conn.Open(SqliteConnectionString(path));
    Recordset rs;
    rs.Open("notes", conn, adOpenDynamic, adLockReadOnly);
    std::vector<std::pair<std::int64_t, Bytes>> read;
    for (int steps = 0; !rs.Eof() && steps < 10; ++steps, rs.MoveNext()) {
      Bytes all;
      PieceSizes(rs.Fields("NoteText"), &all);
      read.emplace_back(rs.Fields("NoteID").GetValue().AsInteger(), all);
      if (write_between) {
        conn.Execute("CREATE TABLE t" + std::to_string(steps) + "(a INT)");
      }
    }
    const std::string a(20000, 'a');
    EXPECT_EQ(read, (std::vector<std::pair<std::int64_t, Bytes>>{
                        {4, demo::Utf16Le("text")}, {3, {}}, {1, Bytes(a.begin(), a.end())}}));
    EXPECT_EQ(Inspect(path).Tables(), write_between
                                          ? (std::vector<std::string>{"base", "t0", "t1", "t2"})
                                          : std::vector<std::string>{"base"});
  }
}

// The count of a table's rows, asked as a recordset's source in the form the
// headless program asks it, comes from the engine's own count: it is there
// even for a table whose rows cannot be read one by one. Any other statement
// is not taken as a source.
TEST(SqliteRecordset, AnswersTheCountOfATableFromTheEngine) {
  TempDir dir;
  const std::string path = dir.File("count.db");
  RunSql(path,
         "CREATE TABLE notes(NoteID INT, rowid INT, oid INT, _rowid_ INT);"
         "INSERT INTO notes VALUES(1,1,1,1),(2,2,2,2),(3,3,3,3);");
  Connection conn;
  conn.Open(SqliteConnectionString(path));
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"SELECT COUNT(*) AS n FROM notes", 3},
      {"select count ( * ) as [N] from [notes];", 3},
      {"SELECT COUNT(*) AS n FROM notes WHERE NoteID > 1", std::nullopt},
      {"SELECT COUNT(*) AS n FROM missing", std::nullopt},
      {"notes", std::nullopt},
  };
  for (const auto& [source, count] : cases) {
    SCOPED_TRACE(source);
    Recordset rs;
    try {
      rs.Open(source, conn, adOpenDynamic, adLockReadOnly);
    } catch (const Error& e) {
      EXPECT_FALSE(count) << e.Description();
      continue;
    }
    ASSERT_TRUE(count);
    ASSERT_FALSE(rs.Eof());
    EXPECT_EQ(rs.Fields("n").GetValue(), Value::Integer(*count));
    rs.MoveNext();
    EXPECT_TRUE(rs.Eof());
  }
}

// The engine lets a byte column hold text, as no server does: such a value is
// read as the bytes the server would hold for that text, its UTF-16LE form,
// in pieces of at most the length asked for, so that its conversion gives the
// same text back.
TEST(SqliteRecordset, ReadsTextKeptInAByteColumnAsItsWideForm) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  // Longer than one piece, with a character of two bytes and one of four
  // (two code units) near the first piece's end.
  const std::string texts[] = {
      "Hello w\xC3\xB6rld",
      "",
      std::string(4094, 'x') + "\xC3\xB6\xF0\x9F\x98\x80" + std::string(3000, 'y'),
  };
  RunSql(path, "CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText IMAGE)");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // Bound as text, the values are kept as text: SQLite turns text into a number in a column
    // declared IMAGE only if it reads as one, and none of these does.
    sqlite3_prepare_v2(db, "INSERT INTO notes VALUES (1, 1, 1.0, ?1)", -1, &st, nullptr);
    for (const std::string& text : texts) {
      // SQLITE_STATIC makes no copy, so the text has to live until the step is done; `texts`
      // outlives the statement.
      sqlite3_bind_text(st, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
      // A statement that has been stepped takes no new value until it is reset.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  Connection conn;
  conn.Open(SqliteConnectionString(path));
  Recordset rs;
  rs.Open("notes", conn, adOpenDynamic, adLockReadOnly);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    ASSERT_FALSE(rs.Eof());
    Bytes all;
    // In the third text the letters take 8188 bytes and the next character two, so the last
    // character fills bytes 8190 to 8193, across the 8192 mark. Only the upper limit of a piece is
    // fixed, not where it ends.
    for (std::size_t size : PieceSizes(rs.Fields("NoteText"), &all)) EXPECT_LE(size, 8192u);
    EXPECT_EQ(all, demo::Utf16Le(text));
    rs.MoveNext();
  }
  EXPECT_TRUE(rs.Eof());
}

// Copies every row of notes into t through the recordset operations, the
// body in pieces, and returns t's NoteText column.
TEST(SqliteRecordset, StoresEachRowAtOnceWhileTheSourceIsOpen) {
  TempDir dir;
  const std::string path = dir.File("copy.db");
  demo::CreateNotesDatabase(
      path,
      {{1, 1, 1.0, demo::Utf16Le("caf\xc3\xa9")}, {2, 1, 2.0, Bytes()}, {3, 1, 3.0, std::nullopt}});
  // Each piece goes into both columns: NoteText shows the converted text, Raw the bytes as they
  // arrived.
  RunSql(path, "CREATE TABLE t(NoteID INT NOT NULL, NoteText NTEXT, Raw IMAGE)");

  Connection conn;
  conn.Open(SqliteConnectionString(path));
  // Both recordsets share one connection, so each row is stored while the source is still being
  // read.
  Recordset src, dst;
  src.Open("notes", conn, adOpenDynamic, adLockReadOnly);
  dst.Open("t", conn, adOpenDynamic, adLockOptimistic);
  for (std::int64_t stored = 1; !src.Eof(); ++stored) {
    dst.AddNew();
    dst.Fields("NoteID").SetValue(src.Fields("NoteID"));
    // Three bytes at a time cut through code units: the 8 bytes of the first body come as 3, 3 and
    // 2, and the store must join the halves. An empty body appends one empty piece and is stored
    // as empty text; a null body appends nothing and stays null.
    for (Value v = src.Fields("NoteText").GetChunk(3); !v.IsNull();
         v = src.Fields("NoteText").GetChunk(3)) {
      dst.Fields("NoteText").AppendChunk(v);
      dst.Fields("Raw").AppendChunk(v);
    }
    dst.Update();
    // Another connection sees the row before the source moves on.
    EXPECT_EQ(Inspect(path).Count("t"), stored);
    src.MoveNext();
  }
  // A row begun and never stored is discarded with its recordset.
  dst.AddNew();
  dst.Fields("NoteID").SetValue(Value::Integer(99));
  // Closing without Update drops row 99, so the columns below hold three values and not four.
  dst.Close();

  EXPECT_EQ(Inspect(path).Column("t", "NoteText"),
            (std::vector<Value>{Value::Text("caf\xc3\xa9"), Value::Text(""), Value()}));
  EXPECT_EQ(Inspect(path).Column("t", "Raw"),
            (std::vector<Value>{Value::Binary(demo::Utf16Le("caf\xc3\xa9")), Value::Binary({}),
                                Value()}));
}

TEST(SqliteRecordset, AStoredRowSurvivesTheProgramEndingRightAfterUpdate) {
  TempDir dir;
  const std::string path = dir.File("kill.db");
  demo::CreateNotesDatabase(path, demo::DemoNotes(10));
  RunSql(path, "CREATE TABLE t(NoteID INT NOT NULL)");

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Connection conn;
    conn.Open(SqliteConnectionString(path));
    Recordset src, dst;
    src.Open("notes", conn, adOpenDynamic, adLockReadOnly);
    dst.Open("t", conn, adOpenDynamic, adLockOptimistic);
    dst.AddNew();
    dst.Fields("NoteID").SetValue(src.Fields("NoteID"));
    dst.Update();
    // SIGKILL cannot be caught, so no destructor runs and SQLite does not close the database. The
    // row is found afterwards only if Update had already handed it to the file or its log.
    raise(SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(Inspect(path).Column("t", "NoteID"), std::vector<Value>{Value::Integer(1)});
}

TEST(SqliteExecute, RenamesAsTheServerDoes) {
  TempDir dir;
  const std::string path = dir.File("rename.db");
  RunSql(path, "CREATE TABLE a(x INT); CREATE TABLE b(x INT); INSERT INTO a VALUES (7)");
  Connection conn;
  conn.Open(SqliteConnectionString(path));

  // The statements run in order on one file and build on each other. Renaming a to B is refused
  // because b exists and case is ignored; 'A' then finds a and makes it c; the last takes c by
  // position, with EXEC, an N prefix and a doubled quote, and makes it it's.
  struct Case {
    const char* statement;
    std::int64_t number;  // 0: succeeds
    const char* text;
  };
  const Case cases[] = {
      {"sp_rename @objname='a',@newname='B'", 15335,
       "Error: The new name 'B' is already in use as a object name and would cause a duplicate "
       "that is not permitted."},
      {"sp_rename @objname='nothere',@newname='c'", 15248,
       "Either the parameter @objname is ambiguous or the claimed @objtype (OBJECT) is wrong."},
      {"sp_rename @objname='A',@newname='c'", 0, ""},
      {"EXEC sp_rename 'c', N'it''s'", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    try {
      conn.Execute(c.statement);
      // Reached only when the statement succeeds, so a case that expects an error number fails
      // here.
      EXPECT_EQ(c.number, 0);
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), c.number);
      EXPECT_EQ(e.Description(), c.text);
    }
  }
  EXPECT_EQ(Inspect(path).Tables(), (std::vector<std::string>{"b", "it's"}));
  // The row put into a at the start has to come along through both renames.
  EXPECT_EQ(Inspect(path).Count("it's"), 1);
}

TEST(SqliteExecute, IndexNamesAreUniquePerTable) {
  TempDir dir;
  const std::string path = dir.File("index.db");
  demo::CreateNotesDatabase(path, demo::DemoNotes(5));  // indexes NoteID, ClassID, Time_stamp
  Connection conn;
  conn.Open(SqliteConnectionString(path));
  conn.Execute("sp_rename @objname='notes',@newname='old_notes'");
  conn.Execute("CREATE TABLE notes(NoteID INT)");
  // SQLite keeps index names unique across the whole database, and old_notes still has a NoteID.
  // Both can exist only because the provider does not keep the two under the same name in the
  // engine.
  conn.Execute("CREATE INDEX [NoteID] ON notes(NoteID)\r\n");
  try {
    conn.Execute("CREATE INDEX [NoteID] ON notes(NoteID)\r\n");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), 1913);
    EXPECT_EQ(e.Description(),
              "The operation failed because an index or statistics with name 'NoteID' already "
              "exists on table 'notes'.");
  }
  EXPECT_EQ(Inspect(path).Indexes("notes"), std::vector<std::string>{"NoteID"});
  // The refused creation and the new table's index leave the old table's three indexes as they
  // were.
  EXPECT_EQ(Inspect(path).Indexes("old_notes"),
            (std::vector<std::string>{"ClassID", "NoteID", "Time_stamp"}));
  // A table whose name is taken is refused in the server's words too.
  try {
    conn.Execute("CREATE TABLE notes(x INT)");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), 2714);
    EXPECT_EQ(e.Description(), "There is already an object named 'notes' in the database.");
  }
  // Everything else reaches the engine, and its errors carry the engine's words.
  try {
    conn.Execute("DROP TABLE missing");
    ADD_FAILURE();
  } catch (const Error& e) {
    // This number is the engine's own, where the two errors above carry the server's 1913 and
    // 2714.
    EXPECT_EQ(e.Number(), SQLITE_ERROR);
    EXPECT_EQ(e.Description(), "no such table: missing");
  }
}

}  // namespace
}  // namespace qel::db

namespace qel::db {
namespace {

// Calls `cancel` every 20 ms from a thread of its own until the statement
// run by `run` on this thread returns (a cancel that comes before the
// statement begins does nothing, as a stop signal's watcher finds); then
// returns the error the statement ended with and the time it took.
std::pair<std::optional<Error>, std::chrono::steady_clock::duration> RunCancelled(
    const std::function<void()>& run, const std::function<void()>& cancel) {
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done) {
      cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::optional<Error> error;
  try {
    run();
  } catch (const Error& e) {
    error = e;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  canceller.join();
  return {error, took};
}

// Cancel from another thread ends a statement that computes (sqlite3_interrupt)
// and one that waits on another connection's lock (the busy wait gives up)
// with the engine's error, long before either would end by itself (the
// count takes tens of seconds; the lock wait gives up after 5 s), and the
// connection goes on.
TEST(SqliteCancel, EndsARunningStatementWithTheEnginesError) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  RunSql(path, "CREATE TABLE t(x INT); INSERT INTO t VALUES (1)");
  struct Case {
    const char* name;
    const char* statement;
    bool lock_held;
    int number;
    const char* says;
  };
  const Case cases[] = {
      {"computing",
       "CREATE TABLE c AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
       "i < 300000000) SELECT count(*) AS k FROM n",
       false, SQLITE_INTERRUPT, "interrupted"},
      {"waiting on a lock", "UPDATE t SET x = 2", true, SQLITE_BUSY, "database is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    if (c.lock_held) {
      ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    Connection conn;
    conn.Open(SqliteConnectionString(path));
    const auto [error, took] =
        RunCancelled([&] { conn.Execute(c.statement); }, [&] { conn.impl().Cancel(); });
    sqlite3_close(other);  // the lock, if held, is let go
    ASSERT_TRUE(error.has_value()) << "the statement was not cancelled";
    EXPECT_EQ(error->Number(), c.number);
    EXPECT_NE(error->Description().find(c.says), std::string::npos) << error->Description();
    EXPECT_LT(took, std::chrono::seconds(4));
    conn.Execute("UPDATE t SET x = 3");
    EXPECT_EQ(Inspect(path).Column("t", "x"), std::vector<Value>{Value::Integer(3)});
  }
}

}  // namespace
}  // namespace qel::db
