// Where the connection string is read from: a file or standard input is
// read up to a bound, a directory is refused, and a UTF-8 byte-order mark
// at the start is skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "cli_process.h"
#include "demo_db.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::CliOptions;
using test::CliRun;
using test::RunCli;
using test::SqliteConnectionString;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// 65536 bytes. The expected messages below spell this bound out as "64 KiB", so the two have to
// change together.
constexpr std::size_t kBound = 64 * 1024;
const std::string kBom = "\xEF\xBB\xBF";

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a later run of the program opens it. Binary mode keeps the bytes exactly as given, line
// ends included.
void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ConnectionInput, FilesAndStandardInputThatCannotBeUsed) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string says;
  };
  // The two files differ by one byte, 65536 against 65537, so together they pin the exact place
  // where reading is refused.
  Write(dir.File("at-bound.txt"), std::string(kBound, 'x'));
  Write(dir.File("over-bound.txt"), std::string(kBound + 1, 'x'));
  // /dev/zero never reports an end, so its case finishes only if the program stops reading by
  // itself at the bound.
  const Case cases[] = {
      {"a directory",
       {"check", "--connection-file", dir.path().string()},
       "",
       "cannot read the connection file " + dir.path().string() + ": it is a directory"},
      {"a device without end",
       {"check", "--connection-file", "/dev/zero"},
       "",
       "cannot read the connection file /dev/zero: it holds more than 64 KiB, the most that is "
       "read"},
      {"a file over the bound",
       {"convert", "--connection-file", dir.File("over-bound.txt")},
       "",
       "cannot read the connection file " + dir.File("over-bound.txt") +
           ": it holds more than 64 KiB, the most that is read"},
      {"standard input over the bound",
       {"check", "-c", "-"},
       std::string(kBound + 1, 'x'),
       "cannot read the connection string on standard input: it holds more than 64 KiB, the most "
       "that is read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun run = RunCli(c.args, {c.input, {}, false});
    EXPECT_EQ(run.status, 2);
    // The line end after the text makes a message that goes on any further fail.
    EXPECT_THAT(run.err, HasSubstr("qel-convert-notes: " + c.says + "\n"));
    EXPECT_EQ(run.out, "");
  }
  // At the bound the text is read, and judged as a connection string.
  const CliRun at_bound = RunCli({"check", "--connection-file", dir.File("at-bound.txt")});
  // A run of x is no usable connection string, so the status is 2 here as well; only the missing
  // "64 KiB" tells this failure from a refusal for size.
  EXPECT_EQ(at_bound.status, 2);
  EXPECT_THAT(at_bound.err, HasSubstr("error: "));
  EXPECT_THAT(at_bound.err, Not(HasSubstr("64 KiB")));
}

TEST(ConnectionInput, AByteOrderMarkIsSkipped) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabase(path, demo::DemoNotes(3));
  // The mark stands before a good connection string and a CR LF after it, so both runs also have
  // to cope with a line end.
  const std::string text = kBom + SqliteConnectionString(path) + "\r\n";
  Write(dir.File("cs.txt"), text);
  for (const CliRun& run : {RunCli({"check", "--connection-file", dir.File("cs.txt")}),
                            RunCli({"check", "-c", "-"}, {text, {}, false})}) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("State: ready"));
  }
  // Only at the start, and only once.
  Write(dir.File("twice.txt"), kBom + text);
  // Here the text starts with two marks: the first is skipped, the second stays in the connection
  // string and makes the run fail.
  EXPECT_EQ(RunCli({"check", "--connection-file", dir.File("twice.txt")}).status, 2);
}

}  // namespace
}  // namespace qel
