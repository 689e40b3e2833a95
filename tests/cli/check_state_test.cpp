// check's state on the embedded engine where a convert would meet more than
// the three tables: a database that does not take writes (a read-only mount,
// a file or a folder this user may not write), each checked against what a
// convert then does; the capture of convert --online whole, in part, or a
// table of its name that is someone else's, as FindCapture and check tell
// them; and none of the three tables there.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cli_process.h"
#include "conversion/messages.h"
#include "conversion/qeldb_statements.h"
#include "db/adodb.h"
#include "demo_db.h"
#include "engine/catalog.h"
#include "engine/streamer_statements.h"
#include "support/test_support.h"

namespace qel {
namespace {

using engine::CaptureState;
using test::CliRun;
using test::Lines;
using test::RunCli;
using test::SqliteConnectionString;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// check --json's state and the kinds of its findings, in order, read from
// its one line of output (the messages' quotes are escaped there).
std::string StateOf(const std::string& json) {
  std::smatch m;
  return std::regex_search(json, m, std::regex(R"re("state":"([a-z_]+)")re")) ? m[1].str() : "";
}

std::vector<std::string> KindsOf(const std::string& json) {
  std::vector<std::string> kinds;
  const std::regex kind(R"re(\{"kind":"([a-z_]+)")re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), kind); it != std::sregex_iterator();
       ++it) {
    kinds.push_back((*it)[1].str());
  }
  return kinds;
}

std::vector<std::string> Check(const std::string& path) {
  return {"check", "--json", "-c", SqliteConnectionString(path)};
}

// Every file of a folder with its bytes and its time of last change.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out = test::Files(folder);
  for (auto& [name, bytes] : out) {
    struct stat st {};
    if (::stat((folder / name).c_str(), &st) == 0) {
      bytes += "|" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
  }
  return out;
}

enum class Confinement {
  kReadOnlyMount,  // the folder bind-mounted read-only in a mount namespace of its own
  kUnprivileged,   // as user nobody when run by root (else as the user running the test)
};

constexpr uid_t kNobody = 65534;

// Runs the program with `args` in a child process confined as `how` (the
// program inherits the confinement) and returns what it did; `skip` says
// why when the confinement cannot be had.
CliRun RunConfined(Confinement how, const std::filesystem::path& folder,
                   const std::vector<std::string>& args, std::string& skip) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    auto send = [&](const std::string& text) {
      for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = write(fds[1], text.data() + at, text.size() - at);
        if (n <= 0) _exit(3);
        at += static_cast<std::size_t>(n);
      }
    };
    if (how == Confinement::kReadOnlyMount) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        send(std::string("skip: no read-only mount of the test's own: ") + std::strerror(errno));
        _exit(0);
      }
    } else if (getuid() == 0 &&
               (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      send(std::string("skip: cannot become user nobody: ") + std::strerror(errno));
      _exit(0);
    }
    const CliRun run = RunCli(args);
    send("run\n" + std::to_string(run.status) + "\n" + std::to_string(run.out.size()) + "\n" +
         run.out + run.err);
    _exit(0);
  }
  close(fds[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  CliRun run;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the confined child ended with status " << status;
    return run;
  }
  if (said.rfind("skip: ", 0) == 0) {
    skip = said;
    return run;
  }
  // run\n<status>\n<length of out>\n<out><err>
  std::size_t at = said.find('\n') + 1;
  std::size_t end = said.find('\n', at);
  run.status = std::stoi(said.substr(at, end - at));
  at = end + 1;
  end = said.find('\n', at);
  const std::size_t out_size = std::stoul(said.substr(at, end - at));
  run.out = said.substr(end + 1, out_size);
  run.err = said.substr(end + 1 + out_size);
  return run;
}

struct WriteCase {
  const char* name;
  Confinement how;
  std::filesystem::perms file, folder;
  const char* reason;  // said by check; nullptr: the database takes writes
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

constexpr auto kRw = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
constexpr auto kR = std::filesystem::perms::owner_read;
constexpr auto kRwx = std::filesystem::perms::owner_all;
constexpr auto kRx = std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec;

class WriteAccessTest : public ::testing::TestWithParam<WriteCase> {};

// check says ready only where a convert then succeeds; where the database
// does not take writes it says why, changes nothing, and the convert fails.
TEST_P(WriteAccessTest, CheckIsReadyOnlyWhereAConvertThenSucceeds) {
  const WriteCase& c = GetParam();
  TempDir dir;
  const std::filesystem::path folder = dir.path() / "db";
  std::filesystem::create_directory(folder);
  const std::string path = (folder / "notes.db").string();
  demo::CreateNotesDatabase(path, demo::DemoNotes(5));
  // User nobody passes through the temporary folder and owns the database's.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  if (getuid() == 0) {
    ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  }
  std::filesystem::permissions(path, c.file);
  std::filesystem::permissions(folder, c.folder);
  const auto before = Snapshot(folder);

  std::string skip;
  const CliRun check = RunConfined(c.how, folder, Check(path), skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_TRUE(Snapshot(folder) == before) << "check changed the folder";
  const CliRun convert =
      RunConfined(c.how, folder, {"convert", "-c", SqliteConnectionString(path)}, skip);
  std::filesystem::permissions(folder, kRwx);

  if (c.reason != nullptr) {
    EXPECT_EQ(StateOf(check.out), "blocked") << check.out;
    EXPECT_EQ(KindsOf(check.out), std::vector<std::string>{"not_writable"}) << check.out;
    EXPECT_THAT(check.out, HasSubstr(std::string("The database does not take writes: ") + c.reason))
        << check.out;
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(convert.status, 1) << convert.out << convert.err;
    EXPECT_EQ(Lines(convert.out).back(), std::string(kCompletedConversion) + "-1");
    EXPECT_EQ(test::Inspect(path).Tables(), std::vector<std::string>{"notes"});
  } else {
    EXPECT_EQ(StateOf(check.out), "ready") << check.out;
    EXPECT_EQ(KindsOf(check.out), std::vector<std::string>{"ready"}) << check.out;
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(convert.status, 0) << convert.out << convert.err;
    EXPECT_EQ(Lines(convert.out).back(), std::string(kCompletedConversion) + "0");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Databases, WriteAccessTest,
    ::testing::Values(
        // As whoever runs the test, root too: a read-only mount holds off everyone.
        WriteCase{"ReadOnlyMount", Confinement::kReadOnlyMount, kRw, kRwx,
                  "the file system that holds the database file is mounted read-only."},
        WriteCase{"FileThisUserMayNotWrite", Confinement::kUnprivileged, kR, kRwx,
                  "this user may not write the database file."},
        WriteCase{"FolderThisUserMayNotWrite", Confinement::kUnprivileged, kRw, kRx,
                  "this user may not create files in the folder that holds the database file, "
                  "where the engine must create its journal files"},
        WriteCase{"Writable", Confinement::kUnprivileged, kRw, kRwx, nullptr}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// The capture as convert --online creates it on this engine, statement by
// statement: the change table first, then the three triggers.
std::vector<std::string> Capture() {
  return engine::StatementsFor(engine::OnlineEngine::kEmbedded).capture("");
}

std::string All(const std::vector<std::string>& statements) {
  std::string s;
  for (const std::string& x : statements) s += x + ";";
  return s;
}

struct CaptureCase {
  const char* name;
  std::string sql;  // run on a fresh notes
  CaptureState capture;
  bool change_table;                         // FindCapture's
  std::vector<std::string> triggers;         // FindCapture's
  std::vector<std::string> foreign_columns;  // FindCapture's
  std::string state;                         // check's
  std::vector<std::string> kinds;            // check's
  std::string suggested;                     // check's, as JSON
};

void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

class CaptureTest : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureTest, FindCaptureAndCheckTellOursFromOthers) {
  const CaptureCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabase(path, demo::DemoNotes(3));
  if (!c.sql.empty()) test::RunSql(path, c.sql);

  {
    db::Connection conn;
    conn.SetMode(db::adModeRead);
    conn.Open(SqliteConnectionString(path));
    const engine::Capture found = engine::FindCapture(conn);
    EXPECT_EQ(found.state, c.capture);
    EXPECT_EQ(found.triggers, c.triggers);
    EXPECT_EQ(found.foreign_columns, c.foreign_columns);
    EXPECT_EQ(found.change_table, c.change_table);
  }
  const CliRun check = RunCli(Check(path));
  EXPECT_EQ(StateOf(check.out), c.state) << check.out;
  EXPECT_EQ(KindsOf(check.out), c.kinds) << check.out;
  if (!c.suggested.empty()) {
    EXPECT_THAT(check.out, HasSubstr("\"suggested_statements\":" + c.suggested)) << check.out;
  }
}

const char kForeignTrigger[] =
    "CREATE TRIGGER qel_notes_changes_insert AFTER INSERT ON notes BEGIN SELECT 1; END;";

INSTANTIATE_TEST_SUITE_P(
    Databases, CaptureTest,
    ::testing::Values(
        CaptureCase{"None", "", CaptureState::kNone, false, {}, {}, "ready", {"ready"}, ""},
        CaptureCase{
            "WholeWithNewNotes",
            All(Capture()) + CreateTableStatement(),
            CaptureState::kWhole,
            true,
            {"qel_notes_changes_insert", "qel_notes_changes_update", "qel_notes_changes_delete"},
            {},
            "online_cut_short",
            {"online_cut_short"},
            R"(["DROP TRIGGER qel_notes_changes_insert","DROP TRIGGER qel_notes_changes_update","DROP TRIGGER qel_notes_changes_delete","DROP TABLE qel_notes_changes","DROP TABLE new_notes"])"},
        CaptureCase{"TableWithOneTrigger",
                    All({Capture()[0], Capture()[1]}),
                    CaptureState::kPartial,
                    true,
                    {"qel_notes_changes_insert"},
                    {},
                    "blocked",
                    {"online_capture_partial"},
                    R"(["DROP TRIGGER qel_notes_changes_insert","DROP TABLE qel_notes_changes"])"},
        CaptureCase{
            "TriggersWithoutTheTable",
            All(Capture()) + "DROP TABLE qel_notes_changes;",
            CaptureState::kPartial,
            false,
            {"qel_notes_changes_insert", "qel_notes_changes_update", "qel_notes_changes_delete"},
            {},
            "blocked",
            {"online_capture_partial"},
            R"(["DROP TRIGGER qel_notes_changes_insert","DROP TRIGGER qel_notes_changes_update","DROP TRIGGER qel_notes_changes_delete"])"},
        CaptureCase{"TableOfOtherColumns",
                    "CREATE TABLE qel_notes_changes(id INTEGER, what TEXT);",
                    CaptureState::kForeign,
                    false,
                    {},
                    {"id", "what"},
                    "ready",
                    {"ready", "change_table_name_taken"},
                    "[]"},
        CaptureCase{"TableOfOurColumnsAndOneMore",
                    "CREATE TABLE qel_notes_changes(Seq INTEGER PRIMARY KEY, NoteID INTEGER, "
                    "Who TEXT);",
                    CaptureState::kForeign,
                    false,
                    {},
                    {"Seq", "NoteID", "Who"},
                    "ready",
                    {"ready", "change_table_name_taken"},
                    "[]"},
        CaptureCase{"ViewOfOurColumns",
                    "CREATE VIEW qel_notes_changes AS SELECT NoteID AS Seq, NoteID FROM notes;",
                    CaptureState::kForeign,
                    false,
                    {},
                    {"Seq", "NoteID"},
                    "ready",
                    {"ready", "change_table_name_taken"},
                    "[]"},
        // The application's own trigger of one of our names, beside a table
        // that is not ours: it stays on old_notes like any of its triggers.
        CaptureCase{
            "TableOfOtherColumnsAndATriggerOfOurName",
            std::string("CREATE TABLE qel_notes_changes(id INTEGER, what TEXT);") + kForeignTrigger,
            CaptureState::kForeign,
            false,
            {"qel_notes_changes_insert"},
            {"id", "what"},
            "ready",
            {"ready", "change_table_name_taken", "trigger"},
            "[]"}),
    [](const ::testing::TestParamInfo<CaptureCase>& info) { return std::string(info.param.name); });

// A plain convert beside a capture does not ask for its triggers to be
// recreated on the new notes; it does for a trigger of the application's.
TEST(CaptureLeftBehind, APlainConvertNamesTheApplicationsTriggersOnly) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabase(path, demo::DemoNotes(3));
  test::RunSql(path,
               All(Capture()) + "CREATE TRIGGER stamp AFTER INSERT ON notes BEGIN SELECT 1; END;");
  const CliRun run = RunCli({"convert", "-c", SqliteConnectionString(path)});
  EXPECT_THAT(run.err, HasSubstr("warning: The trigger stamp stays on old_notes")) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("qel_notes_changes"))) << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

// On this engine each rename is a transaction of its own, so one of the
// three tables is always there to a reader: none of them is no table notes,
// not a rename under way.
TEST(NoneOfTheThreeTables, IsNoTableNotesOnTheEmbeddedEngine) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabase(path, demo::DemoNotes(3));
  test::RunSql(path, "ALTER TABLE notes RENAME TO notes_elsewhere;");
  const CliRun check = RunCli(Check(path));
  EXPECT_EQ(StateOf(check.out), "blocked") << check.out;
  EXPECT_EQ(KindsOf(check.out), std::vector<std::string>{"notes_missing"}) << check.out;
  EXPECT_THAT(check.out, Not(HasSubstr("check again"))) << check.out;
}

}  // namespace
}  // namespace qel
