/*
 * Searches for the batch size that stores the most rows a second, as a state machine driven by the
 * calls of Stored. kClimb doubles the size, kRefine works through refine_, and from then on
 * kSettled alternates with kProbe. Try sets size_ and empties tries_ together, so that the rates
 * in tries_ belong to one size; rates_ keeps the rates that later sizes are compared with.
 */
#include "engine/batch_size.h"

#include <algorithm>
#include <cmath>

namespace qel::engine {

// most_ is computed from least_, so least_ has to stay declared first; a `most` below `least` is
// raised to it.
BatchSizer::BatchSizer(std::int64_t least, std::int64_t most, std::int64_t first)
    : least_(std::max<std::int64_t>(1, least)), most_(std::max(most, least_)) {
  size_ = Clamp(static_cast<double>(first));
}

std::int64_t BatchSizer::Clamp(double size) const {
  const auto n = static_cast<std::int64_t>(std::llround(size));
  return std::clamp(n, least_, most_);
}

double BatchSizer::RateOf(std::int64_t size) const {
  const auto it = rates_.find(size);
  return it == rates_.end() ? 0.0 : it->second;
}

void BatchSizer::Try(std::int64_t size) {
  size_ = size;
  tries_.clear();
}

double BatchSizer::Median() {
  std::vector<double> sorted = tries_;
  std::sort(sorted.begin(), sorted.end());
  // Of three tries the middle one counts: 900, 100 and 1000 give 900, so one stalled batch does
  // not decide.
  return sorted[sorted.size() / 2];
}

void BatchSizer::Stored(std::int64_t rows, double seconds) {
  if (rows <= 0) return;
  const double rate = static_cast<double>(rows) / std::max(seconds, 1e-6);
  if (mode_ == Mode::kSettled) {
    // The size in use, measured again as the load changes.
    double& r = rates_[size_];
    // A moving average: 1000 followed by a batch at 500 gives 900.
    r = r > 0 ? 0.8 * r + 0.2 * rate : rate;
    if (++since_probe_ >= kProbeEvery) {
      since_probe_ = 0;
      const std::int64_t probe = Clamp(static_cast<double>(size_) * (probe_up_ ? 1.25 : 0.8));
      probe_up_ = !probe_up_;
      if (probe != size_) {
        best_ = size_;
        mode_ = Mode::kProbe;
        Try(probe);
      }
    }
    return;
  }
  tries_.push_back(rate);
  if (static_cast<int>(tries_.size()) < kTries) return;
  const double found = Median();
  switch (mode_) {
    case Mode::kClimb: {
      rates_[size_] = found;
      if (best_ == 0 || found > RateOf(best_)) best_ = size_;
      const bool falling = found < 0.9 * RateOf(best_);
      if (!falling && size_ < most_ && best_ == size_) {
        Try(Clamp(static_cast<double>(size_) * 2));
        return;
      }
      // A half-step either side of the best.
      for (double f : {std::sqrt(2.0), 1 / std::sqrt(2.0)}) {
        // A best of 100 gives 141 and 71, and 71 is tried first, since refine_ is emptied from its
        // back.
        const std::int64_t s = Clamp(static_cast<double>(best_) * f);
        if (RateOf(s) == 0) refine_.push_back(s);
      }
      mode_ = Mode::kRefine;
      [[fallthrough]];
    }
    case Mode::kRefine:
      // False when falling in from kClimb, which has just rated size_.
      if (mode_ == Mode::kRefine && !tries_.empty() && RateOf(size_) == 0) {
        rates_[size_] = found;
        if (found > RateOf(best_)) best_ = size_;
      }
      if (!refine_.empty()) {
        const std::int64_t next = refine_.back();
        refine_.pop_back();
        Try(next);
        return;
      }
      mode_ = Mode::kSettled;
      since_probe_ = 0;
      Try(best_);
      return;
    case Mode::kProbe:
      if (found > kBetter * RateOf(best_)) {
        rates_[size_] = found;
        best_ = size_;
        probe_up_ = !probe_up_;  // the next probe goes on the same way
      }
      mode_ = Mode::kSettled;
      since_probe_ = 0;
      Try(best_);
      return;
    case Mode::kSettled:
      return;
  }
}

}  // namespace qel::engine
