// The live line's texts for "Processed N notes...": N of the total, the rate
// and the time left; for a resume, the rows new_notes held before the run
// count in N and the percentage but not in the rate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/console.h"

namespace qel::cli {
namespace {

TEST(ProgressTexts, RateAndTimeLeftCountTheRowsOfThisRunOnly) {
  struct Case {
    const char* name;
    std::int64_t n, total, before;
    double seconds;
    std::string longest;
  };
  const Case cases[] = {
      {"a convert", 1000, 4000, 0, 2.0,
       "Processed 1000 notes... (1000 of 4000, 25%, 500 notes/s, 6.00 s left)"},
      {"a resume", 3000, 4000, 2000, 4.0,
       "Processed 3000 notes... (3000 of 4000, 75%, 250 notes/s, 4.00 s left)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "Processed " + std::to_string(c.n) + " notes...";
    const std::vector<std::string> texts =
        Console::ProgressTexts(text, c.n, c.total, c.seconds, c.before);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), c.longest);
  }
}

}  // namespace
}  // namespace qel::cli
