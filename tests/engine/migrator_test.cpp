// The migrator's runs driven through a reporter of the test's own, without
// the command line: what each run tells (the service's status texts, its
// boxes, the result line, the notes) and what it leaves, for a plain and a
// batched convert, a resume with nothing to resume, and an online run that
// refuses a capture that is not whole.
#include "engine/migrator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo_db.h"
#include "engine/outcome.h"
#include "engine/reporter.h"
#include "support/test_support.h"

namespace qel::engine {
namespace {

using ::testing::HasSubstr;

// A display that is switched off; the number Phase returns is a placeholder, there because the
// interface asks for one.
class NoDisplay : public LiveDisplay {
 public:
  bool enabled() const override { return false; }
  int Phase(const std::string&, std::optional<std::int64_t>) override { return 0; }
  void Text(std::vector<std::string>) override {}
  void Close() override {}
};

// Everything a run tells, in order, each line with its kind.
class RecordingReporter : public Reporter {
 public:
  void Status(const std::string& text) override { told.push_back("status " + text); }
  void Box(const std::string& text, int) override { told.push_back("box " + text); }
  // Boxes can arrive by two ways, from the run through Box or from the service through this
  // window. Window::MsgBox calls Box, so both end in the same list, in the order they were told.
  WindowSystem& window_system() override { return window; }
  void Result(const std::string& text) override { told.push_back("result " + text); }
  void Note(const std::string& text) override { told.push_back("note " + text); }
  void LastNote(const std::string& text) override { told.push_back("last " + text); }
  LiveDisplay& live() override { return display; }
  // The four calls from here on carry figures or a connection, not text. They are dropped so that
  // told holds just the lines a user would read and can be compared whole.
  void SetTotal(std::optional<std::int64_t>) override {}
  void SetCopiedBefore(std::int64_t) override {}
  void SetRateCap(std::int64_t) override {}
  void WatchPhases(db::Connection&, bool) override {}

  // The service's boxes come through the window system.
  struct Window : WindowSystem {
    explicit Window(RecordingReporter& r) : reporter(r) {}
    void MsgBox(const std::string& text, int style) override { reporter.Box(text, style); }
    void DoEvents() override {}
    // The function may not return, so it throws; a run that tries to end the program unwinds into
    // the test instead of ending the test program.
    [[noreturn]] void EndProgram() override { throw test::EndProgramCalled{}; }
    RecordingReporter& reporter;
  };
  std::vector<std::string> told;
  // The window keeps a reference to this reporter, so the reporter has to stay in place as long as
  // the window is used.
  Window window{*this};
  NoDisplay display;
};

// Fills notes with NoteIDs from 1 to rows, since the callback's index starts at 0. ClassID cycles
// through 0, 1 and 2, and each Time_stamp is one greater than the last.
std::string MakeNotes(const test::TempDir& dir, std::int64_t rows) {
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, rows, [](std::int64_t i) {
    return demo::Note{i + 1, i % 3, 40000.0 + static_cast<double>(i), demo::Utf16Le("n")};
  });
  return path;
}

// The same five lines are expected for both batch sizes. Progress is told at each 250 notes, so
// 600 rows give 250 and 500 and nothing for the last 100. Batches of 40 end at 240 and 280, never
// at 250, and the text must still say 250.
TEST(Migrator, AConvertTellsTheServicesTextsWithAndWithoutBatches) {
  const std::vector<std::string> dialog = {
      "status Starting Conversion", "status Processed 250 notes...",
      "status Processed 500 notes...", "status Completed Conversion (0)",
      "result Completed Conversion = 0"};
  for (const std::int64_t batch : {1, 40}) {
    SCOPED_TRACE(batch);
    test::TempDir dir;
    const std::string path = MakeNotes(dir, 600);
    RecordingReporter report;
    ConvertOptions options;
    options.batch_size = batch;
    EXPECT_EQ(Convert(test::SqliteConnectionString(path), report, true, options), kExitOk);
    EXPECT_EQ(report.told, dialog);
    // Both tables hold the full 600 rows afterwards: the converted ones under notes, and another
    // full set under old_notes.
    EXPECT_EQ(test::Inspect(path).Count("notes"), 600);
    EXPECT_EQ(test::Inspect(path).Count("old_notes"), 600);
  }
}

// Without a new_notes table, a resume is no failure: it falls back to a full convert and returns
// kExitOk. The note must come before anything else and the result last; the lines between are left
// unchecked.
TEST(Migrator, AResumeWithNothingToResumeConvertsAndSaysSo) {
  test::TempDir dir;
  const std::string path = MakeNotes(dir, 10);
  RecordingReporter report;
  EXPECT_EQ(Resume(test::SqliteConnectionString(path), report, true), kExitOk);
  // Has to stop the test when nothing was told, because front and back on an empty vector are
  // undefined.
  ASSERT_FALSE(report.told.empty());
  EXPECT_EQ(report.told.front(),
            "note convert --resume: there is no new_notes to resume; converting from the start.");
  EXPECT_EQ(report.told.back(), "result Completed Conversion = 0");
}

TEST(Migrator, AnOnlineRunRefusesACaptureThatIsNotWholeAndChangesNothing) {
  test::TempDir dir;
  const std::string path = MakeNotes(dir, 10);
  // Makes half a capture: the table of changes and an empty new_notes are there, but none of the
  // three objects named in the refusal below. With resume set, the run finds something to go on
  // from and must still refuse it.
  test::RunSql(path,
               "CREATE TABLE qel_notes_changes (Seq INTEGER PRIMARY KEY, NoteID);"
               "CREATE TABLE new_notes (NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText TEXT)");
  RecordingReporter report;
  OnlineOptions options;
  options.resume = true;
  EXPECT_EQ(Online(test::SqliteConnectionString(path), report, true, options), kExitFailed);
  // The refusal is the one thing told: no status comes before it and no result after it. Stopping
  // here on another size also keeps told[0] valid.
  ASSERT_EQ(report.told.size(), 1u);
  EXPECT_THAT(report.told[0], HasSubstr("the capture of an online run is not whole (missing: "
                                        "qel_notes_changes_insert, qel_notes_changes_update, "
                                        "qel_notes_changes_delete)"));
  EXPECT_THAT(report.told[0], HasSubstr("Nothing was changed."));
  // notes holds 10 rows, so a copy that had begun before the check would show up here as a count
  // above 0.
  EXPECT_EQ(test::Inspect(path).Count("new_notes"), 0);
}

}  // namespace
}  // namespace qel::engine
