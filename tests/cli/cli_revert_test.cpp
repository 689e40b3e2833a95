// convert --online --revertible, revert and finish on the embedded engine
// while another process (the writer) inserts, updates and deletes rows of
// notes, writing text once notes is converted and bytes again once revert
// has swapped the byte table back, and keeps its own record of what each row
// must hold: after revert, notes holds that record row for row, as bytes;
// a later convert --online gives the texts back; a kill at any moment of
// revert or finish, then the command again, ends the same; finish leaves
// nothing of the reverse capture; revert refuses a window it cannot carry
// back exactly; check tells the window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "cli_process.h"
#include "demo_db.h"
#include "online_record.h"
#include "online_waits.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::CliRun;
using test::RunCli;
using test::SqliteConnectionString;
using test::TempDir;
using ::testing::HasSubstr;

constexpr std::int64_t kRows = 4000;
constexpr int kRate = 300;  // writes a second

const std::vector<std::string> kWindowObjects = {"table notes",
                                                 "table old_notes",
                                                 "table qel_notes_revert_changes",
                                                 "table qel_notes_revert_window",
                                                 "trigger qel_notes_revert_delete",
                                                 "trigger qel_notes_revert_insert",
                                                 "trigger qel_notes_revert_update"};
const std::vector<std::string> kRevertedObjects = {"table notes", "table reverted_notes"};
const std::vector<std::string> kFinishedObjects = {"table notes", "table old_notes"};

demo::Note Row(std::int64_t i) {
  std::optional<db::Bytes> body;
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
  return hex.empty() ? "." : hex;
}

// A connection of the test's own, straight to the engine.
class Sql {
 public:
  explicit Sql(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_busy_timeout(db_, 30000);
  }
  ~Sql() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
  }
  std::vector<std::string> Objects() {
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
  // notes row by row as the writer records rows: bytes as hex; a text as
  // "text:" and the hex of its UTF-16LE form (`text_plain`: without the
  // prefix, as the writer records a text).
  std::map<std::int64_t, std::string> Notes(bool text_plain = false) {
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
          const void* p = sqlite3_column_text16(st, 3);
          body = (text_plain ? "" : "text:") + Hex(p, sqlite3_column_bytes16(st, 3));
          break;
        }
        default:
          body = Hex(sqlite3_column_blob(st, 3), sqlite3_column_bytes(st, 3));
      }
      char line[64];
      std::snprintf(line, sizeof line, "%lld %.17g ",
                    static_cast<long long>(sqlite3_column_int64(st, 1)),
                    sqlite3_column_double(st, 2));
      const auto [at, first] = rows.emplace(sqlite3_column_int64(st, 0), line + body);
      if (!first) at->second = "more than one row";
    }
    sqlite3_finalize(st);
    return rows;
  }
  std::int64_t Number(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return n;
  }
  std::int64_t MaxId() { return Number("SELECT MAX(NoteID) FROM notes"); }
  // Waits until `sql` gives at least `n` (true), for at most a minute.
  bool WaitFor(const std::string& sql, std::int64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Number(sql) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  sqlite3* db_ = nullptr;
};

struct Record {
  std::int64_t writes = -1, refused = -1, converted = -1;
  double longest_wait_ms = 0;
  std::map<std::int64_t, std::string> rows;
};

// The writer process, from its start until Stop.
class Writer {
 public:
  Writer(const TempDir& dir, const std::string& path, unsigned seed, int rate = kRate)
      : record_(dir.File("record.txt")), stop_(dir.File("stop")) {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string s = std::to_string(seed), r = std::to_string(rate);
      execl(QEL_ONLINE_WRITER, QEL_ONLINE_WRITER, path.c_str(), record_.c_str(), stop_.c_str(),
            s.c_str(), r.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Writer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Record Stop() {
    std::ofstream(stop_).put('x');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (kill(pid_, 0) == 0) ADD_FAILURE() << "the writer did not stop";
    pid_ = -1;
    Record rec;
    std::ifstream in(record_);
    std::string word;
    double copy_wait = 0;
    in >> word >> rec.writes >> word >> rec.refused >> word >> rec.converted >> word >>
        rec.longest_wait_ms >> word >> copy_wait;
    std::int64_t id;
    std::string class_id, ts, body;
    while (in >> id >> class_id >> ts >> body) rec.rows[id] = class_id + " " + ts + " " + body;
    return rec;
  }

 private:
  std::string record_, stop_;
  pid_t pid_ = -1;
};

std::string Cs(const std::string& path) { return SqliteConnectionString(path); }

// The number of rows in which notes and the record differ (a row missing
// from either counts).
std::int64_t Differences(const std::map<std::int64_t, std::string>& notes,
                         const std::map<std::int64_t, std::string>& record) {
  std::int64_t n = 0;
  for (const auto& [id, row] : record) {
    const auto it = notes.find(id);
    if (it == notes.end() || it->second != row) ++n;
  }
  for (const auto& [id, row] : notes) n += record.count(id) == 0 ? 1 : 0;
  return n;
}

// A database of kRows notes, converted by convert --online --revertible
// beside the writer, which then goes on writing text into the converted
// notes until the reverse capture holds at least `changes` entries.
void ConvertRevertibly(const std::string& path, std::int64_t changes) {
  const CliRun run = RunCli({"convert", "--online", "--revertible", "-c", Cs(path)});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(test::Lines(run.out).back(), "Completed Conversion = 0");
  Sql sql(path);
  EXPECT_EQ(sql.Objects(), kWindowObjects);
  ASSERT_TRUE(sql.WaitFor("SELECT COUNT(*) FROM qel_notes_revert_changes", changes));
}

// After revert: the writer goes on until a row it inserted with bytes
// reaches notes, then stops; notes holds its record row for row, as bytes.
Record ExpectBytesHoldTheRecord(const std::string& path, Writer& writer) {
  Sql sql(path);
  EXPECT_TRUE(sql.WaitFor("SELECT MAX(NoteID) FROM notes", sql.MaxId() + 1));
  const Record rec = writer.Stop();
  EXPECT_EQ(rec.refused, 0);
  EXPECT_GT(rec.converted, 0);  // text was written after the cut-over
  EXPECT_EQ(sql.Objects(), kRevertedObjects);
  test::ExpectSameRows(sql.Notes(), rec.rows);
  return rec;
}

// Then a later convert --online converts the byte table as on the first
// day: the texts come back.
void ExpectALaterConvertGivesTheTexts(const std::string& path, const Record& rec) {
  const CliRun again = RunCli({"convert", "--online", "-c", Cs(path)});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  Sql sql(path);
  test::ExpectSameRows(sql.Notes(true), rec.rows);
}

// The writer writes text after the cut-over and goes on during revert (in
// its passes beside the writers and up to its swap back, then with bytes);
// revert's transactions of the default size, of 7 rows, and paced by a
// rate.
TEST(Revert, NotesHoldsWhatTheWriterWroteSinceTheCutOver) {
  struct RunCase {
    unsigned seed;
    std::vector<std::string> options;
  };
  const RunCase cases[] = {
      {1, {}},
      {2, {"--batch-size", "7"}},
      {3, {"--max-rate", "5000", "--cut-over-timeout", "0.5"}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(path, kRows, Row);
    Writer writer(dir, path, c.seed);
    ConvertRevertibly(path, 150);
    std::vector<std::string> args = {"revert", "-c", Cs(path)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const CliRun run = RunCli(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("writers were held for"));
    EXPECT_THAT(run.err, HasSubstr("the text table is kept as reverted_notes"));
    const Record rec = ExpectBytesHoldTheRecord(path, writer);
    ExpectALaterConvertGivesTheTexts(path, rec);
  }
}

// A reverse capture whose update trigger records nothing: the rows the
// writer updated since the cut-over are not carried back, and the
// comparison shows it (what the test above would fail on).
TEST(Revert, ABrokenUpdateTriggerMakesTheComparisonFail) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, kRows, Row);
  const CliRun run = RunCli({"convert", "--online", "--revertible", "-c", Cs(path)});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  {
    Sql sql(path);
    sql.Exec(
        "DROP TRIGGER qel_notes_revert_update; CREATE TRIGGER qel_notes_revert_update AFTER "
        "UPDATE ON notes BEGIN SELECT 1; END");
  }
  Writer writer(dir, path, 5);
  Sql sql(path);
  ASSERT_TRUE(sql.WaitFor("SELECT COUNT(*) FROM qel_notes_revert_changes", 100));
  const CliRun reverted = RunCli({"revert", "-c", Cs(path)});
  ASSERT_EQ(reverted.status, 0) << reverted.out << reverted.err;
  EXPECT_TRUE(sql.WaitFor("SELECT MAX(NoteID) FROM notes", sql.MaxId() + 1));
  const Record rec = writer.Stop();
  EXPECT_GT(Differences(sql.Notes(), rec.rows), 0);
}

// A kill (SIGKILL) at a moment of revert, told by its own lines or at a
// delay drawn from the seed, then revert again: exact. The writer goes on
// throughout.
TEST(Revert, AfterAKillAtAnyMomentRevertAgainEndsTheSame) {
  struct KillCase {
    unsigned seed;
    bool at_swap_back;       // the moment the swap back asks for the lock, else at random
    const char* batch_size;  // of both runs of revert, or none
  };
  const KillCase cases[] = {{21, false, nullptr}, {22, false, "7"}, {23, false, "50"},
                            {24, true, nullptr},  {25, true, "7"},  {26, false, "3"}};
  for (const KillCase& c : cases) {
    std::mt19937 random(c.seed);
    const int delay_ms = std::uniform_int_distribution<int>(0, 40)(random);
    SCOPED_TRACE("seed " + std::to_string(c.seed) +
                 (c.at_swap_back ? ", kill at the swap back"
                                 : ", kill after " + std::to_string(delay_ms) + " ms"));
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(path, kRows, Row);
    Writer writer(dir, path, c.seed);
    ConvertRevertibly(path, 300);
    std::vector<std::string> args = {"revert", "-c", Cs(path)};
    if (c.batch_size) args.insert(args.end(), {"--batch-size", c.batch_size});
    {
      test::CliProcess program(args);
      if (c.at_swap_back) {
        EXPECT_TRUE(program.ReadErrUntil("swap-back attempt 1", std::chrono::seconds(120)));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      }
      kill(program.pid(), SIGKILL);
      program.Wait();
    }
    const CliRun again = RunCli(args);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    const Record rec = ExpectBytesHoldTheRecord(path, writer);
    ExpectALaterConvertGivesTheTexts(path, rec);
  }
}

// finish killed at a delay drawn from the seed, then finish again: nothing
// of the reverse capture is left, notes and old_notes are as they were.
TEST(Revert, AfterAKillFinishAgainLeavesNothingOfOurs) {
  for (const unsigned seed : {31u, 32u, 33u, 34u}) {
    std::mt19937 random(seed);
    const int delay_ms = std::uniform_int_distribution<int>(0, 30)(random);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", kill after " + std::to_string(delay_ms) +
                 " ms");
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(path, kRows, Row);
    Writer writer(dir, path, seed);
    ConvertRevertibly(path, 50);
    {
      test::CliProcess program({"finish", "-c", Cs(path)});
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      kill(program.pid(), SIGKILL);
      program.Wait();
    }
    const CliRun again = RunCli({"finish", "-c", Cs(path)});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    Sql sql(path);
    EXPECT_EQ(sql.Objects(), kFinishedObjects);
    const Record rec = writer.Stop();
    EXPECT_EQ(rec.refused, 0);
    test::ExpectSameRows(sql.Notes(true), rec.rows);
    const CliRun revert = RunCli({"revert", "-c", Cs(path)});
    EXPECT_EQ(revert.status, 1);
    EXPECT_THAT(revert.err, HasSubstr("no revert window is open"));
  }
}

// A revertible run killed before its cut-over, taken up with --online
// --resume --revertible, opens the window at its cut-over; revert then
// gives the bytes back.
TEST(Revert, ARevertibleRunTakenUpOpensTheWindow) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, 200, Row);
  {
    test::PostponedOnlineRun run(dir.File("postpone"), Cs(path), {"--revertible"});
    ASSERT_TRUE(run.waiting());
    kill(run.program().pid(), SIGKILL);
    run.program().Wait();
    run.LetCutOver();
  }
  const CliRun resumed =
      RunCli({"convert", "--online", "--resume", "--revertible", "-c", Cs(path)});
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  Sql sql(path);
  EXPECT_EQ(sql.Objects(), kWindowObjects);
  sql.Exec("UPDATE notes SET NoteText = 'back' WHERE NoteID = 5");
  ASSERT_EQ(RunCli({"revert", "-c", Cs(path)}).status, 0);
  EXPECT_EQ(sql.Objects(), kRevertedObjects);
  const std::map<std::int64_t, std::string> rows = sql.Notes();
  ASSERT_EQ(rows.count(5), 1u);
  EXPECT_THAT(rows.at(5), ::testing::EndsWith(" 6200610063006b00"));
}

// revert refuses, with nothing changed, where it cannot be exact.
TEST(Revert, RefusesWhereItCannotBeExact) {
  struct RefusalCase {
    const char* sql;  // run after the revertible cut-over
    const char* words;
  };
  const RefusalCase cases[] = {
      {"ALTER TABLE notes ADD Extra TEXT", "notes was altered since the cut-over"},
      {"DROP TRIGGER qel_notes_revert_delete",
       "the reverse capture is not whole (missing: "
       "qel_notes_revert_delete)"},
      {"CREATE TABLE reverted_notes (x)", "a table reverted_notes is there already"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.sql);
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(path, 50, Row);
    ASSERT_EQ(RunCli({"convert", "--online", "--revertible", "-c", Cs(path)}).status, 0);
    Sql sql(path);
    sql.Exec(c.sql);
    const std::vector<std::string> before = sql.Objects();
    const CliRun run = RunCli({"revert", "-c", Cs(path)});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.words));
    EXPECT_THAT(run.err, HasSubstr("Nothing was changed."));
    EXPECT_EQ(sql.Objects(), before);
  }
}

// check tells the open window (since when, its changes, the two commands),
// then the text table a revert kept; a plain convert --online opens none.
TEST(Revert, CheckTellsTheWindow) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, 50, Row);
  ASSERT_EQ(RunCli({"convert", "--online", "--revertible", "-c", Cs(path)}).status, 0);
  {
    Sql sql(path);
    sql.Exec(
        "UPDATE notes SET NoteText = 'x' WHERE NoteID = 2; DELETE FROM notes WHERE NoteID = 3");
  }
  const CliRun open = RunCli({"check", "-c", Cs(path)});
  EXPECT_EQ(open.status, 0) << open.out;
  EXPECT_THAT(open.out, HasSubstr("A revert window is open since 20"));
  EXPECT_THAT(open.out, HasSubstr("qel_notes_revert_changes, which holds 3 changes"));
  EXPECT_THAT(open.out, HasSubstr("revert gives the byte table back"));
  EXPECT_THAT(open.out, HasSubstr("finish ends the window"));
  ASSERT_EQ(RunCli({"revert", "-c", Cs(path)}).status, 0);
  const CliRun reverted = RunCli({"check", "-c", Cs(path)});
  EXPECT_THAT(reverted.out, HasSubstr("reverted_notes is the text table that revert took"));
  EXPECT_THAT(reverted.out, ::testing::Not(HasSubstr("revert window")));

  TempDir plain_dir;
  const std::string plain = plain_dir.File("notes.db");
  demo::CreateNotesDatabaseWith(plain, 50, Row);
  ASSERT_EQ(RunCli({"convert", "--online", "-c", Cs(plain)}).status, 0);
  EXPECT_EQ(Sql(plain).Objects(), kFinishedObjects);
  EXPECT_THAT(RunCli({"check", "-c", Cs(plain)}).out, ::testing::Not(HasSubstr("revert")));
}

}  // namespace
}  // namespace qel
