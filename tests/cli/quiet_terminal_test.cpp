// --quiet on a terminal is quiet: with standard output on the terminal, no
// "Processed N notes..." line is written for each 250 rows (in a file or a
// pipe they are, as the dialog shows them), and the live line is off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo_db.h"
#include "pty_program.h"
#include "support/test_support.h"

namespace qel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(QuietTerminal, WritesNoProgressLinesButTheServicesOthers) {
  // Standard output on the terminal, then into a pipe.
  for (const test::PtySetup::Where out : {test::PtySetup::kTerminal, test::PtySetup::kPipe}) {
    SCOPED_TRACE(out == test::PtySetup::kTerminal ? "terminal" : "pipe");
    test::TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabaseWith(path, 1000, [](std::int64_t i) {
      return demo::Note{i + 1, i % 5, 40000.0 + static_cast<double>(i), demo::Utf16Le("n")};
    });
    test::PtySetup setup;
    setup.out = out;
    setup.err = test::PtySetup::kTerminal;
    setup.env = {"TERM=xterm"};
    test::PtyProgram program({"convert", "--quiet", "-c", test::SqliteConnectionString(path)},
                             setup);
    const test::PtyProgram::Result r = program.Finish();
    EXPECT_EQ(r.status, 0) << r.terminal;
    const std::string& shown = out == test::PtySetup::kTerminal ? r.terminal : r.out;
    EXPECT_THAT(shown, HasSubstr("Starting Conversion"));
    EXPECT_THAT(shown, HasSubstr("Completed Conversion = 0"));
    if (out == test::PtySetup::kTerminal) {
      EXPECT_THAT(shown, Not(HasSubstr("Processed")));
    } else {
      EXPECT_THAT(shown, HasSubstr("Processed 1000 notes..."));
    }
  }
}

}  // namespace
}  // namespace qel
