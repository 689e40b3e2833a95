// --batch-size auto's sizer, fed the timings of a model of a store: each
// batch costs a fixed time (the round trip and the commit), a time per row,
// and a time that grows with the square of the rows (a statement too large
// for the engine), so that one size stores the most rows a second. The
// timings are the model's, not the clock's.
#include "engine/batch_size.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qel::engine {
namespace {

struct Store {
  double fixed, per_row, square;
  double Seconds(std::int64_t rows) const {
    const auto n = static_cast<double>(rows);
    return fixed + per_row * n + square * n * n;
  }
  double Rate(std::int64_t rows) const { return static_cast<double>(rows) / Seconds(rows); }
  // The size of the highest rate: sqrt(fixed / square).
  double Best() const { return std::sqrt(fixed / square); }
};

void Feed(BatchSizer& sizer, const Store& store, int batches) {
  for (int i = 0; i < batches; ++i) sizer.Stored(sizer.rows(), store.Seconds(sizer.rows()));
}

TEST(BatchSizer, SettlesOnASizeWithinTenPercentOfTheBestRate) {
  const Store cases[] = {{2e-3, 2e-5, 2e-7},   // a link: best near 100 rows
                         {1e-4, 3e-6, 1e-10},  // the embedded engine: best near 1000
                         {5e-3, 1e-5, 2e-8},   // a slow link: best near 500
                         {1e-3, 1e-5, 4e-6}};  // a small best: near 16
  for (const Store& store : cases) {
    SCOPED_TRACE("best at " + std::to_string(store.Best()));
    BatchSizer sizer;
    Feed(sizer, store, 200);
    EXPECT_TRUE(sizer.settled());
    const auto best = static_cast<std::int64_t>(std::llround(store.Best()));
    EXPECT_GE(store.Rate(sizer.rows()), 0.9 * store.Rate(best)) << "settled at " << sizer.rows();
  }
}

TEST(BatchSizer, StaysWithinItsBounds) {
  BatchSizer small(5, 40, 25);
  Feed(small, {1e-2, 1e-6, 1e-12}, 200);  // the best would be far above 40
  EXPECT_EQ(small.rows(), 40);
  BatchSizer large(10, 4000, 25);
  Feed(large, {1e-6, 1e-5, 1e-4}, 200);  // the best would be below 1
  EXPECT_EQ(large.rows(), 10);
}

TEST(BatchSizer, FollowsAChangeOfLoad) {
  const Store before{2e-3, 2e-5, 2e-7};  // best near 100
  const Store after{2e-2, 2e-5, 2e-7};   // a slower link: best near 316
  BatchSizer sizer;
  Feed(sizer, before, 200);
  const std::int64_t settled = sizer.rows();
  Feed(sizer, after, 3000);
  EXPECT_GT(sizer.rows(), settled);
  EXPECT_GE(after.Rate(sizer.rows()), 0.9 * after.Rate(316)) << "now at " << sizer.rows();
}

}  // namespace
}  // namespace qel::engine
