// convert --resume on the embedded engine, as a user runs it: a convert
// killed (SIGKILL) at random moments and resumed ends with every row copied
// once, as verify finds; a resume is refused, with nothing changed, where
// NoteID does not name each row or new_notes holds a row notes lacks; a copy
// stopped by a refused row completes once the row is mended; check tells a
// copy cut short with its counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "cli_json.h"
#include "cli_process.h"
#include "demo_db.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::CliRun;
using test::Inspect;
using test::Json;
using test::Lines;
using test::RunCli;
using test::SqliteConnectionString;
using test::TempDir;
using ::testing::HasSubstr;

constexpr std::int64_t kRows = 20000;

// NoteID in the table's order (`shuffled` false) or spread over the rows, so
// that the rows a cut leaves lie in many NoteID ranges.
demo::Note Row(std::int64_t i, bool shuffled) {
  const std::int64_t id = shuffled ? (i * 7919) % kRows + 1 : i + 1;
  std::optional<db::Bytes> body;
  if (i % 50 != 3) {
    std::string text = "note " + std::to_string(id) + " caf\xc3\xa9 \xe4\xbc\x9a";
    if (i % 97 == 0) text += std::string(9000, 'x');  // more than one piece
    body = demo::Utf16Le(text);
  }
  return {id, i % 5, 40000.0 + static_cast<double>(i), body};
}

std::int64_t Stored(const std::string& path) {
  try {
    return Inspect(path).Count("new_notes");
  } catch (const std::exception&) {
    return 0;  // not created yet
  }
}

// Starts a convert and kills it once new_notes holds `kill_at` rows (at
// once for 0), or when it ends by itself.
void ConvertKilledAt(const std::string& path, std::int64_t kill_at) {
  test::CliProcess program({"convert", "-c", SqliteConnectionString(path)});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (kill_at > 0 && Stored(path) < kill_at && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(program.pid(), &status, WNOHANG) == program.pid()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(program.pid(), SIGKILL);
  program.Wait();
}

// What the tables hold, row by row, for telling that nothing changed.
std::vector<std::vector<db::Value>> Content(const std::string& path) {
  std::vector<std::vector<db::Value>> content;
  const Inspect db(path);
  for (const std::string& table : db.Tables()) {
    content.push_back({db::Value::Text(table)});
    for (const char* column : {"NoteID", "ClassID", "Time_stamp", "NoteText"}) {
      content.push_back(db.Column(table, column));
    }
  }
  return content;
}

// The NoteIDs of `table`, sorted.
std::vector<std::int64_t> Ids(const std::string& path, const std::string& table) {
  std::vector<std::int64_t> ids;
  for (const db::Value& v : Inspect(path).Column(table, "NoteID")) ids.push_back(v.AsInteger());
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::int64_t> OneToRows() {
  std::vector<std::int64_t> ids(kRows);
  for (std::int64_t i = 0; i < kRows; ++i) ids[i] = i + 1;
  return ids;
}

void ExpectResumedAndVerified(const std::string& path) {
  const CliRun resume = RunCli({"convert", "--resume", "-c", SqliteConnectionString(path)});
  ASSERT_EQ(resume.status, 0) << resume.out << resume.err;
  // 0 after a copy or swap cut short; 1 where the kill came after the swap.
  EXPECT_THAT(Lines(resume.out).back(),
              ::testing::AnyOf("Completed Conversion = 0", "Completed Conversion = 1"));
  const CliRun verify = RunCli({"verify", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_THAT(verify.out, HasSubstr("No difference"));
  EXPECT_EQ(Ids(path, "notes"), OneToRows());
  EXPECT_EQ(Inspect(path).Tables(), (std::vector<std::string>{"notes", "old_notes"}));
  const std::vector<std::string> indexes = Inspect(path).Indexes("notes");
  for (const char* index : {"ClassID", "NoteID", "Time_stamp"}) {
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), index), indexes.end()) << index;
  }
}

struct KillCase {
  unsigned seed;
  bool shuffled;
};

TEST(Resume, AfterAKillAtAnyMomentEveryRowIsCopiedOnce) {
  const KillCase cases[] = {{1, false}, {2, false}, {3, false}, {4, false}, {5, false},
                            {6, true},  {7, true},  {8, true},  {9, true},  {10, true}};
  for (const KillCase& c : cases) {
    std::mt19937 random(c.seed);
    // Before the copy, anywhere in it, and after it (the swap).
    const std::int64_t kill_at =
        c.seed % 5 == 0 ? 0 : std::uniform_int_distribution<std::int64_t>(1, kRows + 1)(random);
    SCOPED_TRACE("seed " + std::to_string(c.seed) + ", kill at " + std::to_string(kill_at) +
                 (c.shuffled ? ", NoteIDs spread" : ""));
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(path, kRows, [&](std::int64_t i) { return Row(i, c.shuffled); });
    ConvertKilledAt(path, kill_at);
    ExpectResumedAndVerified(path);
  }
}

// new_notes as a convert creates it, holding the rows of notes that `where`
// selects.
void CopyPart(const std::string& path, const std::string& where) {
  test::RunSql(path,
               "CREATE TABLE new_notes(NoteID INT NOT NULL, ClassID INT NOT NULL, Time_stamp "
               "FLOAT(53) NOT NULL, NoteText NTEXT);"
               "INSERT INTO new_notes SELECT NoteID, ClassID, Time_stamp, NoteText FROM notes "
               "WHERE " +
                   where + ";");
}

struct Refusal {
  const char* name;
  std::function<void(const std::string& path)> make;
  std::string says;
};

TEST(Resume, IsRefusedWithNothingChangedWhereItCouldNotCopyEachRowOnce) {
  const Refusal cases[] = {
      {"NoteID twice in notes",
       [](const std::string& path) {
         test::RunSql(path, "UPDATE notes SET NoteID = 5 WHERE NoteID IN (9, 12)");
         CopyPart(path, "NoteID <= 20");
       },
       "1 NoteIDs come more than once (5)"},
      {"NULL NoteID in notes",
       [](const std::string& path) {
         test::RunSql(path, "UPDATE notes SET NoteID = NULL WHERE NoteID = 30");
         CopyPart(path, "NoteID <= 20");
       },
       "1 rows have a NULL NoteID"},
      {"a row in new_notes that notes lacks",
       [](const std::string& path) {
         CopyPart(path, "NoteID <= 20");
         test::RunSql(path,
                      "INSERT INTO new_notes VALUES (777777, 1, 1.0, 'x');"
                      "INSERT INTO new_notes VALUES (888888, 1, 1.0, 'y');");
       },
       "new_notes holds rows that are not rows of notes, or a row twice (NoteID 777777, 888888; "
       "2 in all)"},
      {"a row twice in new_notes",
       [](const std::string& path) {
         CopyPart(path, "NoteID <= 20");
         CopyPart(path, "NoteID = 7");
       },
       "(NoteID 7; 1 in all)"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabase(path, demo::DemoNotes(200));
    // CopyPart's second call for one table: the table exists already.
    if (std::string(c.name) == "a row twice in new_notes") {
      CopyPart(path, "NoteID <= 20");
      test::RunSql(path,
                   "INSERT INTO new_notes SELECT NoteID, ClassID, Time_stamp, NoteText FROM "
                   "notes WHERE NoteID = 7");
    } else {
      c.make(path);
    }
    const auto before = Content(path);
    const CliRun run = RunCli({"convert", "--resume", "-c", SqliteConnectionString(path)});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.says));
    EXPECT_THAT(run.err, HasSubstr("Nothing was changed."));
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Content(path) == before);
  }
}

TEST(Resume, ARefusedRowStopsTheCopyAndOnceMendedTheResumeCompletes) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, 2000, [](std::int64_t i) {
    demo::Note n = Row(i, false);
    if (i == 1234) n.class_id.reset();  // NULL, which new_notes refuses
    return n;
  });
  const CliRun first = RunCli({"convert", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(Inspect(path).Count("new_notes"), 1234);

  const CliRun refused = RunCli({"convert", "--resume", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("Conversion Failed: "));
  EXPECT_EQ(Lines(refused.out).back(), "Completed Conversion = -1");
  EXPECT_EQ(Inspect(path).Count("new_notes"), 1234);

  const CliRun check = RunCli({"check", "--json", "-c", SqliteConnectionString(path)});
  test::RunSql(path, "UPDATE notes SET ClassID = 4 WHERE NoteID = 1235");
  const CliRun resume = RunCli({"convert", "--resume", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(resume.status, 0) << resume.err;
  EXPECT_EQ(Lines(resume.out).front(), "Starting Conversion");
  EXPECT_EQ(Lines(resume.out).back(), "Completed Conversion = 0");
  EXPECT_THAT(resume.out, HasSubstr("\nProcessed 1250 notes...\n"));
  EXPECT_THAT(resume.out, ::testing::Not(HasSubstr("Processed 1000 notes...")));
  EXPECT_THAT(resume.err, HasSubstr("convert: 766 rows copied in "));
  EXPECT_THAT(resume.err, HasSubstr("; 1234 were in new_notes already"));
  const CliRun verify = RunCli({"verify", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(verify.status, 0) << verify.out;
}

TEST(Resume, FinishesATableSwapCutShortFromTheStepWhereItStopped) {
  // The statement that the cut came before.
  const char* const cases[] = {"sp_rename @objname='new_notes'", "CREATE INDEX [NoteID]",
                               "CREATE INDEX [Time_stamp]"};
  for (const char* refused : cases) {
    SCOPED_TRACE(refused);
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabase(path, demo::DemoNotes(300));
    {
      auto shared = std::make_shared<test::RefusingConnection::Shared>();
      shared->refuse_prefix = refused;
      shared->refusal = db::Error(1, "killed");
      const auto conn = test::OpenRefusing(path, shared);
      test::RecordingWindowSystem ws;
      std::vector<std::string> statuses;
      ASSERT_EQ(test::ConvertOnce(*conn, ws, statuses), -1);
    }
    const CliRun resume = RunCli({"convert", "--resume", "-c", SqliteConnectionString(path)});
    EXPECT_EQ(resume.status, 0) << resume.err;
    EXPECT_EQ(Lines(resume.out),
              (std::vector<std::string>{"Starting Conversion", "Completed Conversion (0)",
                                        "Completed Conversion = 0"}));
    EXPECT_EQ(Inspect(path).Tables(), (std::vector<std::string>{"notes", "old_notes"}));
    EXPECT_EQ(Inspect(path).Indexes("notes"),
              (std::vector<std::string>{"ClassID", "NoteID", "Time_stamp"}));
    EXPECT_EQ(RunCli({"verify", "-c", SqliteConnectionString(path)}).status, 0);
  }
}

TEST(Resume, CheckTellsACopyCutShortWithItsCounts) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabase(path, demo::DemoNotes(300));
  CopyPart(path, "NoteID % 3 = 0");
  const CliRun json = RunCli({"check", "--json", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(json.status, 1);
  const QJsonObject report = Json(json.out);
  EXPECT_EQ(report["state"].toString().toStdString(), "copy_cut_short");
  EXPECT_EQ(report["resume"]["rows_in_notes"].toInteger(), 300);
  EXPECT_EQ(report["resume"]["rows_in_new_notes"].toInteger(), 100);
  EXPECT_EQ(report["resume"]["missing"].toInteger(), 200);
  EXPECT_TRUE(report["note_id"]["names_each_row"].toBool());
  const CliRun text = RunCli({"check", "-c", SqliteConnectionString(path)});
  EXPECT_THAT(text.out, HasSubstr("notes holds 300 rows, new_notes 100 of them, and 200 are "
                                  "missing from new_notes"));
  EXPECT_THAT(text.out, HasSubstr("convert --resume"));

  // With a NoteID twice, check names it and says a resume cannot be.
  test::RunSql(path, "UPDATE notes SET NoteID = 2 WHERE NoteID IN (4, 5)");
  const QJsonObject dup = Json(RunCli({"check", "--json", "-c", SqliteConnectionString(path)}).out);
  EXPECT_EQ(dup["state"].toString().toStdString(), "blocked");
  EXPECT_FALSE(dup["note_id"]["names_each_row"].toBool());
  EXPECT_EQ(dup["note_id"]["repeated"]["count"].toInteger(), 1);
  EXPECT_EQ(dup["note_id"]["repeated"]["first_note_ids"].toArray().at(0).toInteger(), 2);
}

}  // namespace
}  // namespace qel
