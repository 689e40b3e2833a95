// What holds a running convert back, and what it is steered by while it
// runs: a RunControl is told of each hold (the pause file, a pause command,
// the throttle query, the server's log or replicas), and the copy and the
// catch-up call BeforeBatch before each batch (or row) they begin, with no
// transaction open: while anything holds the run, BeforeBatch waits. At
// most the batch in hand goes on after a hold is set.
//
// Thread-safe: the holds are set by the watchers' threads (throttle.h's
// pollers, the control socket), and BeforeBatch may be called by several
// copiers at once; what it shows (the notes of the log, the live line's
// texts) goes through one lock, on the thread that waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/adodb.h"
#include "engine/rate_limit.h"

namespace qel::engine {

class RunControl {
 public:
  using Clock = std::chrono::steady_clock;
  // kWatcherLink: the connection on which the throttles are looked at
  // could not be opened.
  enum class Source { kCommand, kPauseFile, kThrottleQuery, kLogUsed, kReplicaLag, kWatcherLink };

  // `pause_file`: the copy waits while it exists (looked at before each
  // batch and while waiting); empty: none.
  explicit RunControl(std::string pause_file = {});
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  // Where the waiting thread tells what it does: the notes (the log) and
  // the live line's texts (empty: the run's own again).
  void ShowOn(std::function<void(const std::string&)> note,
              std::function<void(std::vector<std::string>)> live_text);
  // Where the waiting thread tells a rate set by max-rate (0: none), for the
  // live line's cap; told before the next batch.
  void ShowRateOn(std::function<void(std::int64_t)> rate);
  // The run's kind, for the commands that depend on it: whether its rows go
  // a batch at a time (batch-size), whether it is online (cut-over).
  void SetKind(bool batched, bool online);
  // The rate the run was started with (--max-rate; 0: none), for status.
  void SetStartRate(std::int64_t rows_per_second);

  void Hold(Source source, const std::string& why);
  void Release(Source source);
  // What holds the run now, each with how long; empty when nothing does.
  std::vector<std::string> Holds() const;

  // Before each batch or row of the copy and the catch-up: waits while
  // anything holds the run (bounded only by the holds: each look is 200 ms
  // at most), telling it in a note when the wait begins and ends, and on
  // the live line with its length. A stop signal ends the wait
  // (Interrupted). Tells the notes that other threads queued.
  void BeforeBatch();
  // `rows` were stored (for status and the recent rate).
  void Stored(std::int64_t rows);

  // The rows of the next batch: a batch-size command's, else `given`.
  std::int64_t BatchRows(std::int64_t given) const;
  // Whether batch-size N was given while the run goes.
  bool BatchRowsSet() const;
  // The limiter of the next batch: `given` (--max-rate, or none) until a
  // max-rate command changes it (0: none).
  RateLimiter* Limiter(RateLimiter* given);
  // A cut-over asked for by the command, taken once.
  bool CutOverAsked() const;

  // The phase now ("copy", "catch-up", "cut-over") and the rows the copy
  // will hold (`before`: those held at the start).
  void SetPhase(const std::string& phase);
  void SetTotal(std::optional<std::int64_t> total, std::int64_t before = 0);

  // One command of the control socket; returns its answer (one or more
  // lines, without the last line end). The command and its answer are
  // queued for the log.
  std::string Command(const std::string& line);
  // The answer to status.
  std::string Status() const;
  // Rows a second over the last minute of copying (pauses left out); 0
  // before two batches.
  double RecentRate() const;

  // A note for the log, from any thread; told by the next BeforeBatch or
  // Tell.
  void Queue(const std::string& note);
  // Tells the notes queued.
  void Tell();

 private:
  struct Held {
    std::string why;
    Clock::time_point since;
  };
  void LookAtPauseFile();
  bool HeldLocked() const { return !holds_.empty(); }
  std::vector<std::string> HoldsLocked(Clock::time_point now) const;
  double RecentRateLocked() const;

  const std::string pause_file_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Source, Held> holds_;
  bool batched_ = false, online_ = false;
  std::int64_t start_rate_ = 0;
  std::optional<std::int64_t> batch_rows_;
  std::optional<std::int64_t> rate_;  // of a max-rate command; 0: none
  bool rate_changed_ = false;
  std::vector<std::unique_ptr<RateLimiter>> limiters_;  // kept: a batch may hold one
  bool cut_over_ = false;
  std::string phase_ = "copy";
  std::optional<std::int64_t> total_;
  std::int64_t before_ = 0, stored_ = 0, replayed_ = 0;
  Clock::duration paused_for_{};  // time spent waiting, left out of the rate
  std::optional<Clock::time_point> waiting_since_;
  int waiters_ = 0;
  // (time copying, rows) once a batch is stored, over the last minute.
  std::deque<std::pair<Clock::duration, std::int64_t>> samples_;
  Clock::time_point start_ = Clock::now();
  std::vector<std::string> queued_;
  std::mutex show_mutex_;
  std::function<void(const std::string&)> note_;
  std::function<void(std::vector<std::string>)> live_text_;
  std::function<void(std::int64_t)> rate_shown_;
  bool rate_to_show_ = false;
};

// Each row that `conn` stores through a recordset opened for adding rows
// (a run stored row by row, as the service stores them) waits first in
// `control`'s BeforeBatch, then for its limiter (`limiter`: --max-rate).
void ControlRowsStored(db::Connection& conn, RunControl& control, RateLimiter* limiter);

}  // namespace qel::engine
