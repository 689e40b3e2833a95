// qel-convert-notes on a terminal of the test's own: the live progress line
// on standard error (fitted to the width, following a resize, without
// escape sequences on a dumb terminal, absent from files and with --quiet),
// the lines of a log with --timestamps, and the connection string typed
// at a prompt without echo.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "cli_process.h"
#include "demo_db.h"
#include "pty_program.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::Draws;
using test::Lines;
using test::PtyProgram;
using test::PtySetup;
using test::SqliteConnectionString;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kRows = 600;
const std::vector<std::string> kDialogLines = {"Starting Conversion", "Processed 250 notes...",
                                               "Processed 500 notes...", "Completed Conversion (0)",
                                               "Completed Conversion = 0"};
const std::regex kSummary("convert: 600 rows copied in [0-9.:]+( s)? \\([0-9]+ rows/s\\)");

std::string MakeDemo(const TempDir& dir) {
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabase(path, demo::DemoNotes(kRows));
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Where each of `texts` first shows in `terminal`, in that order.
void ExpectInOrder(const std::string& terminal, const std::vector<std::string>& texts) {
  std::size_t from = 0;
  for (const std::string& t : texts) {
    const std::size_t at = terminal.find(t, from);
    EXPECT_NE(at, std::string::npos) << "no \"" << t << "\" after offset " << from;
    if (at != std::string::npos) from = at;
  }
}

// ---------------------------------------------------------------------------
// The live line of convert.

struct WidthCase {
  const char* name;
  int columns;
  const char* term;
};

void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }

class LiveLineTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(LiveLineTest, FitsTheWidthAndShowsEveryPhase) {
  const WidthCase& c = GetParam();
  TempDir dir;
  const std::string path = MakeDemo(dir);
  PtySetup setup;
  setup.columns = c.columns;
  setup.env = {std::string("TERM=") + c.term};
  PtyProgram program({"convert", "-c", SqliteConnectionString(path)}, setup);
  const PtyProgram::Result r = program.Finish();

  EXPECT_EQ(r.status, 0) << r.terminal;
  // Standard output, a pipe here, holds the dialog's texts, one a line.
  EXPECT_EQ(Lines(r.out), kDialogLines);
  const bool escapes = std::string(c.term) != "dumb";
  EXPECT_EQ(r.terminal.find('\x1b') != std::string::npos, escapes);
  for (const std::string& d : Draws(r.terminal)) {
    EXPECT_LT(d.size(), static_cast<std::size_t>(c.columns)) << d;
  }
  // Narrower than the service's text with its counts, the copy shows a
  // short label with them.
  const std::string progress =
      c.columns >= 100 ? "Processed 250 notes... (250 of 600, 41%" : "copying: 250 of 600, 41%";
  ExpectInOrder(r.terminal, {"opening the connection", "counting the rows of notes",
                             "copying notes into new_notes", progress,
                             "renaming notes to old_notes", "renaming new_notes to notes",
                             "indexing notes on NoteID", "indexing notes on ClassID",
                             "indexing notes on Time_stamp", "convert: 600 rows copied"});
  // The first progress of the copy, as wide as the terminal lets it be.
  const std::vector<std::string> draws = Draws(r.terminal);
  const auto first = std::find_if(draws.begin(), draws.end(), [](const std::string& d) {
    return d.rfind("Processed 250 notes...", 0) == 0 || d.rfind("copying: 250 of 600", 0) == 0;
  });
  ASSERT_NE(first, draws.end());
  const std::string shown = first->substr(0, first->find_last_not_of(' ') + 1);
  if (c.columns >= 100) {
    EXPECT_TRUE(std::regex_match(
        shown,
        std::regex(R"(Processed 250 notes\.\.\. \(250 of 600, 41%, [0-9]+ rows/s, .* left\))")))
        << shown;
  } else {
    EXPECT_TRUE(std::regex_match(
        shown, std::regex(R"(copying: 250 of 600, 41%, [0-9]+ rows/s(, .* left)?)")))
        << shown;
  }
  // The line is gone before the summary, which is a line of its own and the last.
  ASSERT_FALSE(draws.empty());
  EXPECT_TRUE(std::regex_match(draws.back(), kSummary)) << draws.back();
  EXPECT_THAT(r.terminal, ::testing::EndsWith("\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Terminals, LiveLineTest,
                         ::testing::Values(WidthCase{"Narrow", 60, "xterm"},
                                           WidthCase{"Wide", 200, "xterm"},
                                           WidthCase{"Dumb", 60, "dumb"}),
                         [](const ::testing::TestParamInfo<WidthCase>& info) {
                           return std::string(info.param.name);
                         });

// A resize during the copy: the program is held at a full pipe of standard
// output while the terminal shrinks, so every progress drawn after it goes
// on must fit the new width.
TEST(LiveLine, FollowsAResize) {
  constexpr int kMany = 100000;
  TempDir dir;
  const std::string path = dir.File("many.db");
  demo::CreateNotesDatabaseWith(path, kMany, [](std::int64_t i) {
    return demo::Note{i + 1, i % 5, 40000.0 + static_cast<double>(i),
                      demo::Utf16Le("n" + std::to_string(i))};
  });
  PtySetup setup;
  setup.columns = 200;
  setup.env = {"TERM=xterm"};
  setup.out_pipe_bytes = 4096;
  PtyProgram program({"convert", "-c", SqliteConnectionString(path)}, setup);
  // The texts of standard output are more than the pipe holds.
  ASSERT_GT(program.out_pipe_size(), 0);
  ASSERT_LT(program.out_pipe_size(), kMany / 250 * 20);
  ASSERT_TRUE(program.ReadTerminalUntil("Processed 250 notes...")) << program.terminal();
  const std::vector<std::string> before = Draws(program.terminal());
  program.Resize(60);
  const PtyProgram::Result r = program.Finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Lines(r.out).size(), 3u + kMany / 250);

  EXPECT_TRUE(std::any_of(before.begin(), before.end(),
                          [](const std::string& d) { return d.size() >= 60; }));
  std::string last_progress;
  for (const std::string& d : Draws(r.terminal)) {
    EXPECT_LT(d.size(), 200u);
    if (d.rfind("Processed ", 0) == 0 || d.rfind("copying: ", 0) == 0) last_progress = d;
  }
  EXPECT_LT(last_progress.size(), 60u) << last_progress;
  EXPECT_THAT(last_progress, HasSubstr(" rows/s, "));
  EXPECT_THAT(last_progress, HasSubstr(" left"));
}

// A signal that stops convert takes the live line off the terminal before
// the stop's message. The program is held at a full pipe of standard output,
// so the signal comes while it runs.
TEST(LiveLine, ASignalTakesTheLineOffTheTerminal) {
  constexpr int kMany = 100000;
  TempDir dir;
  const std::string path = dir.File("many.db");
  demo::CreateNotesDatabaseWith(path, kMany, [](std::int64_t i) {
    return demo::Note{i + 1, i % 5, 40000.0 + static_cast<double>(i),
                      demo::Utf16Le("n" + std::to_string(i))};
  });
  for (const char* term : {"xterm", "dumb"}) {
    SCOPED_TRACE(term);
    PtySetup setup;
    setup.env = {std::string("TERM=") + term};
    setup.out_pipe_bytes = 4096;
    PtyProgram program({"convert", "-c", SqliteConnectionString(path)}, setup);
    ASSERT_LT(program.out_pipe_size(), kMany / 250 * 20);
    ASSERT_TRUE(program.ReadTerminalUntil("Processed 250 notes...")) << program.terminal();
    program.Signal(SIGTERM);
    const PtyProgram::Result r = program.Finish();
    EXPECT_EQ(r.status, 128 + SIGTERM);
    // After the last progress drawn: its erasure (on a dumb terminal with
    // blanks), then the message, the only line.
    const bool dumb = std::string(term) == "dumb";
    const std::size_t note = r.terminal.rfind("Stopped by SIGTERM: new_notes holds ");
    ASSERT_NE(note, std::string::npos) << r.terminal;
    EXPECT_THAT(r.terminal.substr(0, note),
                ::testing::EndsWith(dumb ? "   \r" : ")\x1b[K\r\x1b[K"));
    EXPECT_THAT(r.terminal, ::testing::EndsWith(" before the next run.\r\n"));
    EXPECT_EQ(r.terminal.find("\r\n"), r.terminal.size() - 2);
    test::RunSql(path, "DROP TABLE new_notes");
  }
}

// Standard output on the same terminal: the progress texts are on the live
// line only, the other texts are lines of their own.
TEST(LiveLine, SharesTheTerminalWithStandardOutput) {
  TempDir dir;
  const std::string path = MakeDemo(dir);
  PtySetup setup;
  setup.out = PtySetup::kTerminal;
  setup.env = {"TERM=xterm"};
  PtyProgram program({"convert", "-c", SqliteConnectionString(path)}, setup);
  const PtyProgram::Result r = program.Finish();
  EXPECT_EQ(r.status, 0);
  // Each line of standard output where the live line was, erased first.
  for (const char* line :
       {"Starting Conversion\r\n", "Completed Conversion (0)\r\nCompleted Conversion = 0\r\n"}) {
    EXPECT_THAT(r.terminal, HasSubstr(std::string("\r\x1b[K") + line));
  }
  EXPECT_THAT(r.terminal, HasSubstr("\rProcessed 250 notes... (250 of 600, 41%"));
  EXPECT_THAT(r.terminal, Not(HasSubstr("Processed 250 notes...\r\n")));
}

// --max-rate: the cap beside the rate, where the width lets it show.
TEST(LiveLine, ShowsTheRateCap) {
  TempDir dir;
  const std::string path = MakeDemo(dir);
  PtySetup setup;
  setup.env = {"TERM=xterm"};
  setup.columns = 200;
  PtyProgram program({"convert", "--max-rate", "1000000", "--batch-size", "50", "-c",
                      SqliteConnectionString(path)},
                     setup);
  const PtyProgram::Result r = program.Finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.terminal, ::testing::ContainsRegex("Processed 250 notes\\.\\.\\. \\(250 of 600, "
                                                   "41%, [0-9]+ rows/s, [^)]*\\), at most "
                                                   "1000000 rows/s"));
  EXPECT_THAT(r.out, HasSubstr("Processed 500 notes...\n"));
}

// A batched resume with --max-rate: the live line of a batched convert, N
// counting the rows new_notes held already.
TEST(LiveLine, ShowsABatchedResumeAsABatchedConvert) {
  TempDir dir;
  const std::string path = MakeDemo(dir);
  test::RunSql(path,
               "CREATE TABLE new_notes(NoteID INT NOT NULL, ClassID INT NOT NULL, Time_stamp "
               "FLOAT(53) NOT NULL, NoteText NTEXT);"
               "INSERT INTO new_notes SELECT NoteID, ClassID, Time_stamp, NoteText FROM notes "
               "WHERE NoteID <= 100;");
  PtySetup setup;
  setup.env = {"TERM=xterm"};
  setup.columns = 200;
  PtyProgram program({"convert", "--resume", "--max-rate", "1000000", "--batch-size", "50", "-c",
                      SqliteConnectionString(path)},
                     setup);
  const PtyProgram::Result r = program.Finish();
  EXPECT_EQ(r.status, 0) << r.terminal;
  EXPECT_THAT(r.terminal, ::testing::ContainsRegex("Processed 250 notes\\.\\.\\. \\(250 of 600, "
                                                   "41%, [0-9]+ rows/s, [^)]*\\), at most "
                                                   "1000000 rows/s"));
  EXPECT_THAT(r.out, HasSubstr("Starting Conversion\nProcessed 250 notes...\nProcessed 500 "
                               "notes...\nCompleted Conversion (0)\n"));
  EXPECT_THAT(r.terminal, HasSubstr("convert: 500 rows copied in "));
}

// Into files, and with --quiet: no live line; the summary stays in a file,
// and --timestamps begins each line of a file with the time.
TEST(LiveLine, AbsentFromFilesAndWithQuiet) {
  const std::regex stamp(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z )");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    PtySetup::Where out, err;
    bool summary;
  };
  const Case cases[] = {
      {"standard error into a file", {}, PtySetup::kPipe, PtySetup::kFile, true},
      {"quiet on a terminal", {"--quiet"}, PtySetup::kPipe, PtySetup::kTerminal, false},
      {"quiet into a file", {"--quiet"}, PtySetup::kFile, PtySetup::kFile, false},
      {"timestamps into files", {"--timestamps"}, PtySetup::kFile, PtySetup::kFile, true},
      {"timestamps, terminal", {"--timestamps"}, PtySetup::kFile, PtySetup::kTerminal, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = MakeDemo(dir);
    PtySetup setup;
    setup.out = c.out;
    setup.err = c.err;
    setup.out_file = dir.File("out.log");
    setup.err_file = dir.File("err.log");
    setup.env = {"TERM=xterm"};
    std::vector<std::string> args = {"convert", "-c", SqliteConnectionString(path)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    PtyProgram program(args, setup);
    const PtyProgram::Result r = program.Finish();
    EXPECT_EQ(r.status, 0);

    const bool stamped =
        std::find(c.options.begin(), c.options.end(), "--timestamps") != c.options.end();
    // Lines of a file: each with the time when asked for, then the text.
    auto texts = [&](const std::string& text) {
      std::vector<std::string> lines = Lines(text);
      for (std::string& l : lines) {
        std::smatch m;
        EXPECT_EQ(std::regex_search(l, m, stamp), stamped) << l;
        if (stamped && !m.empty()) l = m.suffix();
      }
      return lines;
    };
    EXPECT_EQ(texts(c.out == PtySetup::kFile ? ReadFile(setup.out_file) : r.out), kDialogLines);
    const std::string err = c.err == PtySetup::kFile ? ReadFile(setup.err_file) : r.terminal;
    if (c.err == PtySetup::kTerminal) {
      // The terminal: the live line unless quiet, and the summary without the time.
      EXPECT_EQ(err.empty(), !c.summary) << err;
      if (c.summary) {
        ASSERT_FALSE(Draws(err).empty());
        EXPECT_TRUE(std::regex_match(Draws(err).back(), kSummary));
      }
    } else {
      EXPECT_EQ(err.find('\x1b'), std::string::npos);
      EXPECT_EQ(err.find('\r'), std::string::npos);
      std::vector<std::string> lines = texts(err);
      // A log (--timestamps) has the progress too, each a line of its own.
      std::erase_if(lines,
                    [&](const std::string& l) { return stamped && l.rfind("progress: ", 0) == 0; });
      EXPECT_EQ(lines.size(), c.summary ? 1u : 0u) << err;
      if (c.summary && !lines.empty()) {
        EXPECT_TRUE(std::regex_match(lines[0], kSummary));
      }
    }
  }
}

// check and verify: their reading on the live line, the report unchanged.
TEST(LiveLine, CheckAndVerifyShowTheirReading) {
  TempDir dir;
  const std::string path = MakeDemo(dir);
  const std::string cs = SqliteConnectionString(path);
  {
    test::RecordingWindowSystem ws;
    std::vector<std::string> statuses;
    ASSERT_EQ(test::ConvertOnce(cs, ws, statuses), 0);
  }
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> phases;
    std::string summary;
  };
  const Case cases[] = {
      {{"check", "-c", cs},
       {"reading notes", "counting the rows of notes", "counting the rows of old_notes"},
       "check: "},
      {{"check", "--json", "-c", cs}, {"counting the rows of notes"}, "check: "},
      {{"verify", "-c", cs},
       {"reading old_notes: ", "reading notes: "},
       "verify: 1200 rows read in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    PtySetup setup;
    setup.env = {"TERM=xterm"};
    PtyProgram program(c.args, setup);
    const PtyProgram::Result r = program.Finish();
    const test::CliRun plain = test::RunCli(c.args);
    EXPECT_EQ(r.status, plain.status);
    EXPECT_EQ(r.out, plain.out);
    ExpectInOrder(r.terminal, c.phases);
    const std::vector<std::string> draws = Draws(r.terminal);
    ASSERT_FALSE(draws.empty());
    EXPECT_THAT(draws.back(), ::testing::StartsWith(c.summary));
    EXPECT_THAT(r.terminal, ::testing::EndsWith("\x1b[K" + draws.back() + "\r\n"));
  }
}

// What check finds in the catalog reaches standard output on a terminal as
// it does in a pipe: the watch on the reading passes the catalog through.
TEST(LiveLine, CheckOnATerminalReportsWhatItReportsInAPipe) {
  TempDir dir;
  const std::string path = MakeDemo(dir);
  test::RunSql(path, "CREATE UNIQUE INDEX nid ON notes(NoteID)");
  const std::vector<std::string> args = {"check", "-c", SqliteConnectionString(path)};
  PtySetup setup;
  setup.env = {"TERM=xterm"};
  PtyProgram program(args, setup);
  const PtyProgram::Result r = program.Finish();
  const test::CliRun plain = test::RunCli(args);
  EXPECT_THAT(plain.out, HasSubstr("The unique index nid on NoteID stays on old_notes"));
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(r.status, plain.status);
}

// verify on a terminal reads the tables as it does in a pipe: by one
// statement, with no row key, even through the watch on the reading. A table
// that declares every name of the row key cannot be read by a recordset.
TEST(LiveLine, VerifyOnATerminalReadsAsInAPipe) {
  TempDir dir;
  const std::string path = dir.File("keys.db");
  test::RunSql(path,
               "CREATE TABLE old_notes(NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText IMAGE,"
               " rowid INT, oid INT, _rowid_ INT);"
               "INSERT INTO old_notes VALUES (1, 1, 1.5, X'6100', 2, 2, 2), "
               "(2, 1, 1.5, X'6200', 1, 1, 1);"
               "CREATE TABLE notes(NoteID INT NOT NULL, ClassID INT NOT NULL, "
               "Time_stamp FLOAT(53) NOT NULL, NoteText NTEXT);"
               "INSERT INTO notes VALUES (1, 1, 1.5, 'a'), (2, 1, 1.5, 'b');");
  const std::vector<std::string> args = {"verify", "-c", SqliteConnectionString(path)};
  PtySetup setup;
  setup.env = {"TERM=xterm"};
  PtyProgram program(args, setup);
  const PtyProgram::Result r = program.Finish();
  const test::CliRun plain = test::RunCli(args);
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(r.status, plain.status);
  ExpectInOrder(r.terminal, {"reading old_notes: ", "reading notes: "});
}

// ---------------------------------------------------------------------------
// -c - on a terminal.

const std::string kSecret = "S3cret-Typed";

TEST(Prompt, ReadsTheConnectionStringWithoutEcho) {
  TempDir dir;
  const std::string path = MakeDemo(dir);
  PtySetup setup;
  setup.in = PtySetup::kTerminal;
  setup.env = {"TERM=xterm"};
  PtyProgram program({"check", "--quiet", "-c", "-"}, setup);
  ASSERT_TRUE(program.ReadTerminalUntil("Connection string")) << program.terminal();
  EXPECT_FALSE(program.EchoOn());
  program.Type(SqliteConnectionString(path) + ";User ID=u;Password=" + kSecret + "\n");
  const PtyProgram::Result r = program.Finish();
  EXPECT_EQ(r.status, 0) << r.terminal;
  EXPECT_THAT(r.out, HasSubstr("State: ready"));
  EXPECT_THAT(r.terminal, Not(HasSubstr(kSecret)));
  EXPECT_THAT(r.terminal, Not(HasSubstr("Data Source")));
  EXPECT_TRUE(program.EchoOn());
}

// A signal at the prompt ends the program as it would have, with the
// terminal's echo back on and nothing of what was typed left for the shell.
TEST(Prompt, PutsTheTerminalBackOnEveryWayOut) {
  struct Case {
    const char* name;
    int signal;
    int status;
  };
  const Case cases[] = {{"Ctrl-C", SIGINT, 128 + SIGINT},
                        {"SIGTERM", SIGTERM, 128 + SIGTERM},
                        {"hang-up", SIGHUP, 128 + SIGHUP},
                        {"end of input", 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtySetup setup;
    setup.in = PtySetup::kTerminal;
    setup.env = {"TERM=xterm"};
    PtyProgram program({"check", "-c", "-"}, setup);
    ASSERT_TRUE(program.ReadTerminalUntil("Connection string")) << program.terminal();
    ASSERT_FALSE(program.EchoOn());
    program.Type("Provider=SQLite;Password=" + kSecret);
    if (c.signal != 0) {
      program.Signal(c.signal);
    } else {
      program.Type("\n");  // a line that is no connection string
    }
    const PtyProgram::Result r = program.Finish();
    EXPECT_EQ(r.status, c.status) << r.terminal;
    EXPECT_TRUE(program.EchoOn());
    EXPECT_THAT(r.terminal, Not(HasSubstr(kSecret)));
    EXPECT_THAT(program.UnreadInput(), Not(HasSubstr(kSecret)));
  }
}

}  // namespace
}  // namespace qel
