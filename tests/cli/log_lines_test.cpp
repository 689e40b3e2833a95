// A log of a run (--timestamps, standard error into a file or a pipe): the
// phases, the totals and a line for each tenth of the copy, each line with
// its time; without --timestamps standard error holds what it always held.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_process.h"
#include "demo_db.h"
#include "support/test_support.h"

namespace qel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(LogLines, ALogHasThePhasesTheTotalsAndATenthOfTheCopyAtATime) {
  test::TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, 10000, [](std::int64_t i) {
    return demo::Note{i + 1, i % 5, 40000.0 + static_cast<double>(i), demo::Utf16Le("n")};
  });
  const test::CliRun run =
      test::RunCli({"convert", "--timestamps", "-c", test::SqliteConnectionString(path)});
  ASSERT_EQ(run.status, 0) << run.err;
  int progress = 0;
  std::vector<std::string> phases;
  for (const std::string& line : test::Lines(run.err)) {
    const std::size_t at = line.find(" progress: ");
    if (at == std::string::npos) continue;
    EXPECT_EQ(at, 24u) << line;  // after the time, 2027-01-03T05:51:25.548Z
    const std::string text = line.substr(at + 11);
    if (text.rfind("Processed ", 0) == 0) {
      ++progress;
      EXPECT_THAT(text, HasSubstr(" of 10000, ")) << text;
      EXPECT_THAT(text, HasSubstr(" rows/s")) << text;
    } else {
      phases.push_back(text);
    }
  }
  EXPECT_GE(progress, 9);
  EXPECT_LE(progress, 11);
  for (const char* phase : {"counting the rows of notes...", "copying notes into new_notes...",
                            "renaming notes to old_notes...", "renaming new_notes to notes...",
                            "indexing notes on NoteID...", "indexing notes on Time_stamp..."}) {
    EXPECT_THAT(phases, ::testing::Contains(phase));
  }
  // Standard output: the dialog's texts, as always.
  EXPECT_THAT(run.out, HasSubstr("Processed 250 notes..."));

  const std::string other = dir.File("other.db");
  demo::CreateNotesDatabaseWith(other, 500, [](std::int64_t i) {
    return demo::Note{i + 1, i % 5, 40000.0, demo::Utf16Le("n")};
  });
  const test::CliRun plain = test::RunCli({"convert", "-c", test::SqliteConnectionString(other)});
  ASSERT_EQ(plain.status, 0);
  EXPECT_THAT(plain.err, Not(HasSubstr("progress: ")));
}

}  // namespace
}  // namespace qel
