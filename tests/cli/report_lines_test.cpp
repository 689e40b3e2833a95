// A message of several lines as the reports print it: each line escaped as
// ReportText escapes it, the lines after the first indented on lines of
// their own, never a "\x0a" in the middle of a line.
#include <gtest/gtest.h>

#include <string>

#include "cli/report_text.h"

namespace qel::cli {
namespace {

TEST(ReportLines, PutsEachLineOnItsOwnAndEscapesWhatIsInThem) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"one line", "one line"},
      {"[FreeTDS]Login failed\n[FreeTDS]Unable to connect",
       "[FreeTDS]Login failed\n  [FreeTDS]Unable to connect"},
      {"first\r\nsecond\r\n", "first\n  second\n  "},
      {"a\x1b[2Jb\nc\td", "a\\x1b[2Jb\n  c\\x09d"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReportLines(c.text), c.shown);
  }
}

}  // namespace
}  // namespace qel::cli
