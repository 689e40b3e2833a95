/*
 * Spaces batches out in time: Wait marks a batch's beginning, and Stored sets the earliest next
 * one from its rows, so the two are called in turn.
 */
#include "engine/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

namespace qel::engine {

RateLimiter::RateLimiter(double rows_per_second, Now now, Sleep sleep)
    : rate_(rows_per_second), now_(std::move(now)), sleep_(std::move(sleep)) {
  if (!now_) now_ = [] { return Clock::now(); };
  if (!sleep_) sleep_ = [](Clock::duration d) { std::this_thread::sleep_for(d); };
}

// At 500 rows/s and 200 asked, a tenth is 50 rows; at 5 rows/s it is 0, raised to 1 so the copy
// still moves.
std::int64_t RateLimiter::BatchRows(std::int64_t asked) const {
  const auto tenth = static_cast<std::int64_t>(std::floor(rate_ / 10));
  return std::clamp<std::int64_t>(tenth, 1, std::max<std::int64_t>(asked, 1));
}

void RateLimiter::Wait() {
  Clock::time_point now = now_();
  if (started_ && now < next_) {
    sleep_(next_ - now);
    now = std::max(now_(), next_);
  }
  started_ = true;
  began_ = now;
}

void RateLimiter::Stored(std::int64_t rows) {
  const auto share = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(rows) / rate_));
  next_ = began_ + share;
}

}  // namespace qel::engine
