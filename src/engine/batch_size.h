// --batch-size auto: the rows a batch that store the most rows a second,
// found and kept from the batches' own timings, as online schema tools size
// their chunks by time.
//
// The sizer climbs from its first size by doubling while the rate grows,
// then tries the sizes a half-step either side of the best, and keeps the
// best. Once settled it keeps measuring the size in use and, every
// kProbeEvery batches, tries a size a quarter up or down (in turn): a size
// that stores clearly more rows a second (kBetter) takes its place, so that
// the size follows a change of the load. Each size is judged by the median
// rate of kTries batches. The size stays within [least, most]; a batch may
// still be stored early by the store's byte bound, and is then judged by the
// rows it held.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace qel::engine {

// The bounds of --batch-size auto: the rows of the first batches, and the
// least and most tried.
inline constexpr std::int64_t kAutoFirstRows = 25;
inline constexpr std::int64_t kAutoLeastRows = 5;
inline constexpr std::int64_t kAutoMostRows = 4000;

class BatchSizer {
 public:
  static constexpr int kTries = 3;
  static constexpr int kProbeEvery = 40;
  static constexpr double kBetter = 1.05;

  BatchSizer(std::int64_t least = kAutoLeastRows, std::int64_t most = kAutoMostRows,
             std::int64_t first = kAutoFirstRows);

  // The rows of the next batch.
  std::int64_t rows() const { return size_; }
  // A batch of `rows` rows was stored in `seconds` (its rows taken in, sent
  // and committed).
  void Stored(std::int64_t rows, double seconds);
  // Whether the first search is over.
  bool settled() const { return mode_ == Mode::kSettled || mode_ == Mode::kProbe; }

 private:
  enum class Mode { kClimb, kRefine, kSettled, kProbe };
  std::int64_t Clamp(double size) const;
  void Try(std::int64_t size);
  double Median();
  // The rate found for `size`, or 0.
  double RateOf(std::int64_t size) const;

  std::int64_t least_, most_;
  std::int64_t size_;
  Mode mode_ = Mode::kClimb;
  std::vector<double> tries_;  // rates of the batches at size_ so far
  std::map<std::int64_t, double> rates_;
  std::int64_t best_ = 0;
  std::vector<std::int64_t> refine_;  // sizes still to try around the best
  int since_probe_ = 0;
  bool probe_up_ = true;
};

}  // namespace qel::engine
