// convert --online: the copy and the catch-up share the write lock with the
// applications that go on writing notes.
//
// The embedded engine keeps no queue for its write lock: a session that
// finds it taken sleeps and tries again, and one that commits back to back
// has it nearly all the time. So every write transaction of the copy and
// the catch-up is short (at most kLongestHold open once it holds a row, or
// its rows), and after each one the lock is left free for at least as long
// as it was held (LockPacer): the converter holds it at most about half of
// the time, and a writer polling with the engine's own busy handler finds
// it free within a few of its tries.
//
// A pass of the copy or the catch-up that fails because the lock stayed
// busy is done again (RetryWhileBusy): each pass may be repeated from its
// start. Another engine's transactions are not paced (its writers queue for
// its locks), and its errors are never taken for a busy lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/adodb.h"
#include "db/error.h"
#include "engine/applier.h"
#include "engine/rate_limit.h"

namespace qel::engine {

// The rows of a transaction of convert --online when --batch-size is not
// given; kLongestHold bounds it in time as well.
inline constexpr std::int64_t kOnlineBatchRows = 1000;
inline constexpr std::chrono::milliseconds kLongestHold{20};
// A pass that keeps failing on a busy lock is given up once it has failed
// for this long without a success between.
inline constexpr std::chrono::minutes kBusyRetryFor{10};

class LockPacer : public BatchPacer {
 public:
  using Clock = std::chrono::steady_clock;
  // `immediate`: the connection is the embedded engine's, whose
  // transactions begin with the write lock (BEGIN IMMEDIATE): one begun
  // without it that reads first and then writes gets the engine's busy
  // error at once, without its busy wait, whenever a writer holds the lock.
  explicit LockPacer(bool immediate, Clock::duration longest_hold = kLongestHold);
  // Waits until the lock has been left free for as long as the last
  // transaction held it (and a little more, at random, so that the pauses
  // do not fall in step with a writer's tries).
  void Before() override;
  void Begin(db::Connection& conn) override;
  void After() override;
  // The transaction begun at Before has been open kLongestHold.
  bool Due() const override;

 private:
  bool immediate_;
  Clock::duration longest_hold_;
  Clock::time_point began_{};
  Clock::time_point free_until_{};
  std::minstd_rand random_{12345};
};

// What convert --online stores its rows with.
struct OnlinePace {
  std::int64_t batch_rows = kOnlineBatchRows;
  RateLimiter* limiter = nullptr;  // --max-rate
  LockPacer* pacer = nullptr;
  // The columns copied by value besides NoteText (--keep-schema: every
  // column of notes); null: NoteID, ClassID and Time_stamp.
  const std::vector<std::string>* columns = nullptr;
  BatchSizer* sizer = nullptr;    // --batch-size auto: the rows a batch, in place of batch_rows
  RunControl* control = nullptr;  // pauses and steering (pause.h)
};

// Whether `conn` is the embedded engine's.
bool IsEmbedded(db::Connection& conn);

// Whether `e` is the embedded engine's busy (or locked) error on `conn`.
bool IsBusy(db::Connection& conn, const db::Error& e);

// Whether `e` is the embedded engine's word that the row being read changed
// under the read ("no such rowid", "cannot open value of type null"):
// between two transactions of the copy a writer may delete the row the
// source stands on, or set its body NULL, before the body is read. The
// capture recorded that change, so the pass can be done again, and the
// catch-up copies the row anew in any case.
bool IsRowGoneWhileRead(db::Connection& conn, const db::Error& e);

// Runs `pass`; while it fails on a busy lock (IsBusy) or on a row deleted
// under its read (IsRowGoneWhileRead), waits a moment and
// runs it again, up to kBusyRetryFor of failures in a row. `retried` is
// told each retry. A stop signal ends the waiting at once (Interrupted).
void RetryWhileBusy(db::Connection& conn, const std::function<void()>& pass,
                    const std::function<void(const db::Error&)>& retried);

// Each row that `conn` stores through a recordset opened for adding rows
// waits first for `limiter` (--max-rate of a run stored row by row, as the
// service stores them).
void LimitRowsStored(db::Connection& conn, RateLimiter& limiter);

}  // namespace qel::engine
