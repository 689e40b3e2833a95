// What a run of convert is asked to do: the options of the headless
// program's convert, as the engine takes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/steering.h"

namespace qel::engine {

// --batch-size auto: the size that stores the most rows a second, found
// from the batches' own timings (batch_size.h).
inline constexpr std::int64_t kAutoBatchSize = -1;

// A plain convert and a resume: with a batch size above 1 (or auto) the rows
// are stored a batch at a time (applier.h); with a rate, at most that many
// rows a second (rate_limit.h); with jobs, by that many sessions at once
// (parallel_copy.h; batches of auto size unless a size is given). The
// defaults are the dialog's run exactly.
struct ConvertOptions {
  std::int64_t batch_size = 1;
  std::int64_t max_rate = 0;  // rows a second; 0: no limit
  // --keep-schema (kept_schema.h): the converted table keeps the whole
  // definition of notes; `leave_behind` names the kinds of what it cannot
  // carry that the run may go on without.
  bool keep_schema = false;
  std::vector<std::string> leave_behind;
  // --text-type nvarchar-max: NoteText becomes NVARCHAR(MAX), not NTEXT.
  bool nvarchar_max = false;
  // Whether the run stores rows through the engine's own copy rather than
  // the conversion service (whose statements are the dialog's).
  bool OwnCopy() const {
    return batch_size > 1 || batch_size == kAutoBatchSize || jobs > 0 || keep_schema ||
           nvarchar_max;
  }
  int jobs = 0;              // 0: the copy on the run's own connection
  bool stats = false;        // where the time went, said at the end
  SteeringOptions steering;  // pauses, throttles, the control socket
};

// convert --online.
struct OnlineOptions {
  bool resume = false;            // take up an online run cut short
  double cut_over_timeout = 3.0;  // seconds the write lock is waited for
  std::string postpone_file;      // while it exists, no cut-over
  int cut_over_attempts = 10;     // before the run gives up
  // --batch-size (0: kOnlineBatchRows of throttle.h) and --max-rate
  // (0: no limit) of the copy and the catch-up.
  std::int64_t batch_size = 0;
  std::int64_t max_rate = 0;
  // As ConvertOptions'.
  bool keep_schema = false;
  std::vector<std::string> leave_behind;
  bool nvarchar_max = false;
  int jobs = 0;  // the copy by that many sessions at once (parallel_copy.h)
  bool stats = false;
  SteeringOptions steering;  // pauses, throttles, the control socket
  // --revertible: the cut-over starts the reverse capture (reverter.h).
  bool revertible = false;
};

}  // namespace qel::engine
