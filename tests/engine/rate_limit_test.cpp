// --max-rate's limiter on a clock of the test's own: the waits it asks for,
// not the time they take.
#include "engine/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace qel::engine {
namespace {

using Clock = RateLimiter::Clock;
using std::chrono::milliseconds;

struct FakeTime {
  Clock::time_point now{};
  std::vector<Clock::duration> slept;
  RateLimiter Limiter(double rate) {
    return RateLimiter(
        rate, [this] { return now; },
        [this](Clock::duration d) {
          slept.push_back(d);
          now += d;
        });
  }
  Clock::duration Slept() const {
    Clock::duration total{};
    for (auto d : slept) total += d;
    return total;
  }
};

TEST(RateLimiter, SpreadsBatchesAtTheRate) {
  FakeTime t;
  RateLimiter limiter = t.Limiter(100);
  for (int batch = 0; batch < 5; ++batch) {
    limiter.Wait();
    t.now += milliseconds(1);  // the batch's own work
    limiter.Stored(10);
  }
  // The first batch begins at once; each later one 100 ms after the one before.
  ASSERT_EQ(t.slept.size(), 4u);
  for (auto d : t.slept) EXPECT_EQ(std::chrono::duration_cast<milliseconds>(d), milliseconds(99));
  EXPECT_EQ(t.now - Clock::time_point{} + milliseconds(0), milliseconds(401));
}

TEST(RateLimiter, ASlowBatchLeavesNoCreditToCatchUpWith) {
  FakeTime t;
  RateLimiter limiter = t.Limiter(100);
  limiter.Wait();
  t.now += milliseconds(500);  // five times its share
  limiter.Stored(10);
  limiter.Wait();
  EXPECT_TRUE(t.slept.empty());
  t.now += milliseconds(1);
  limiter.Stored(10);
  limiter.Wait();  // the full share after the slow one, not a burst
  ASSERT_EQ(t.slept.size(), 1u);
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(t.slept[0]), milliseconds(99));
}

TEST(RateLimiter, AShortBatchWaitsForItsOwnRowsOnly) {
  FakeTime t;
  RateLimiter limiter = t.Limiter(100);
  limiter.Wait();
  limiter.Stored(3);
  limiter.Wait();
  EXPECT_EQ(t.Slept(), milliseconds(30));
}

TEST(RateLimiter, BatchesAreATenthOfASecondOfRowsAtMost) {
  struct Case {
    double rate;
    std::int64_t asked, rows;
  };
  for (const Case c : {Case{100, 1000, 10}, Case{5, 1000, 1}, Case{1e6, 1000, 1000},
                       Case{100, 1, 1}, Case{2500, 100, 100}, Case{2500, 1000, 250}}) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(RateLimiter(c.rate).BatchRows(c.asked), c.rows);
  }
}

}  // namespace
}  // namespace qel::engine
