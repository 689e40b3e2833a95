// The live line's texts for "Processed N notes...": N of the total, the rate
// and the time left; for a resume, the rows new_notes held before the run
// count in N and the percentage but not in the rate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/live_line.h"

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
       "Processed 1000 notes... (1000 of 4000, 25%, 500 rows/s, 6.00 s left)"},
      {"a resume", 3000, 4000, 2000, 4.0,
       "Processed 3000 notes... (3000 of 4000, 75%, 250 rows/s, 4.00 s left)"},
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

// At 60 columns (59 drawn) the label and the rate stay; only the width of
// a very narrow terminal takes them away.
TEST(ProgressTexts, ANarrowLineKeepsTheLabelAndTheRateLongest) {
  const std::vector<std::string> texts =
      Console::ProgressTexts("Processed 250000 notes...", 250000, 1000000, 10.0, 0);
  const std::string at_60 = LiveLine::Fit(texts, 59);
  EXPECT_EQ(at_60, "copying: 250000 of 1000000, 25%, 25000 rows/s, 30.0 s left");
  EXPECT_EQ(LiveLine::Fit(texts, 46), "copying: 250000 of 1000000, 25%, 25000 rows/s");
  EXPECT_EQ(LiveLine::Fit(texts, 33), "copying: 250000 of 1000000, 25%");
  EXPECT_EQ(LiveLine::Fit(texts, 30), "250000 of 1000000, 25%");
}

}  // namespace
}  // namespace qel::cli
