// --max-rate: at most so many rows a second, by waiting between batches
// (never inside one, so that no transaction stays open while it waits).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace qel::engine {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Sleep = std::function<void(Clock::duration)>;

  // `rows_per_second` > 0. `now` and `sleep` are the clock and the wait
  // (the steady clock and the thread's sleep unless a test gives its own).
  explicit RateLimiter(double rows_per_second, Now now = {}, Sleep sleep = {});

  double rate() const { return rate_; }

  // The rows of a batch, at most `asked`, so that one batch is no more than
  // a tenth of a second's worth of rows: the rows go out in small, even
  // steps rather than in bursts.
  std::int64_t BatchRows(std::int64_t asked) const;

  // Waits until the next batch may begin: the batches before it have taken
  // at least their rows divided by the rate. A batch that took longer than
  // that leaves no credit behind: the copy never hurries to catch up.
  void Wait();
  // `rows` were stored by the batch that the last Wait let begin.
  void Stored(std::int64_t rows);

 private:
  double rate_;
  Now now_;
  Sleep sleep_;
  bool started_ = false;
  Clock::time_point next_{};   // when the next batch may begin
  Clock::time_point began_{};  // when the current batch began
};

}  // namespace qel::engine
