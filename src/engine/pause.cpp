/*
 * Lets other threads hold, pace and question a running convert, and makes the threads that store
 * rows obey. The steering threads change holds, rates and counters under mutex_ and queue their
 * notes. A storing thread calls BeforeBatch, which shows those notes and waits until no hold is
 * left, then stores and reports its rows to Stored, from whose counts Status works out the rate
 * and the time left. The show callbacks run under show_mutex_ with mutex_ let go, so a slow log
 * does not block a thread that sets a hold.
 */
#include "engine/pause.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "db/provider.h"
#include "engine/reporter.h"
#include "engine/stop.h"

namespace qel::engine {

namespace {

// The longest sleep between two looks while paused. Neither the pause file's removal nor a stop
// signal notifies changed_, so this timeout is what notices them.
constexpr auto kLook = std::chrono::milliseconds(200);
constexpr auto kRateWindow = std::chrono::seconds(60);
constexpr std::int64_t kMostBatchRows = 100000;
constexpr std::int64_t kMostRate = 1000000000;

double Seconds(RunControl::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A whole number from `least` to `most` in plain digits, else nothing.
std::optional<std::int64_t> Number(const std::string& text, std::int64_t least, std::int64_t most) {
  // Ten digits, 9999999999 at most, fit in 64 bits, so strtoll cannot overflow. Signs and blanks
  // are refused; leading zeros pass, so 007 is 7.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const std::int64_t n = std::strtoll(text.c_str(), nullptr, 10);
  if (n < least || n > most) return std::nullopt;
  return n;
}

std::string Trimmed(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

RunControl::RunControl(std::string pause_file) : pause_file_(std::move(pause_file)) {}

// show_mutex_ is held while a callback runs, so a callback must not call ShowOn, ShowRateOn, Tell
// or BeforeBatch.
void RunControl::ShowOn(std::function<void(const std::string&)> note,
                        std::function<void(std::vector<std::string>)> live_text) {
  std::lock_guard<std::mutex> show(show_mutex_);
  note_ = std::move(note);
  live_text_ = std::move(live_text);
}

void RunControl::ShowRateOn(std::function<void(std::int64_t)> rate) {
  std::lock_guard<std::mutex> show(show_mutex_);
  rate_shown_ = std::move(rate);
}

void RunControl::SetKind(bool batched, bool online) {
  std::lock_guard<std::mutex> lock(mutex_);
  batched_ = batched;
  online_ = online;
}

void RunControl::SetStartRate(std::int64_t rows_per_second) {
  std::lock_guard<std::mutex> lock(mutex_);
  start_rate_ = rows_per_second;
}

// Holding again changes the reason but keeps `since`, so a pause file looked at every 200 ms still
// shows the whole length of its hold.
void RunControl::Hold(Source source, const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto at = holds_.find(source);
  if (at == holds_.end()) {
    holds_.emplace(source, Held{why, Clock::now()});
  } else {
    at->second.why = why;
  }
  changed_.notify_all();
}

void RunControl::Release(Source source) {
  std::lock_guard<std::mutex> lock(mutex_);
  holds_.erase(source);
  changed_.notify_all();
}

std::vector<std::string> RunControl::HoldsLocked(Clock::time_point now) const {
  std::vector<std::string> out;
  for (const auto& [source, held] : holds_) {
    out.push_back(held.why + " (for " + DurationText(Seconds(now - held.since)) + ")");
  }
  return out;
}

std::vector<std::string> RunControl::Holds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return HoldsLocked(Clock::now());
}

// Called with mutex_ free, since Hold and Release lock it. Whatever makes stat fail counts as no
// pause file.
void RunControl::LookAtPauseFile() {
  if (pause_file_.empty()) return;
  struct stat st {};
  if (::stat(pause_file_.c_str(), &st) == 0) {
    Hold(Source::kPauseFile, "the pause file " + pause_file_ + " exists");
  } else {
    Release(Source::kPauseFile);
  }
}

void RunControl::Queue(const std::string& note) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.push_back(note);
}

// Takes the queue under mutex_ and shows it after letting go. Of several max-rate commands since
// the last call, only the newest rate is shown.
void RunControl::Tell() {
  std::vector<std::string> notes;
  std::optional<std::int64_t> rate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notes.swap(queued_);
    if (rate_to_show_) rate = rate_;
    rate_to_show_ = false;
  }
  if (notes.empty() && !rate) return;
  std::lock_guard<std::mutex> show(show_mutex_);
  for (const std::string& n : notes)
    if (note_) note_(n);
  if (rate && rate_shown_) rate_shown_(*rate);
}

void RunControl::BeforeBatch() {
  LookAtPauseFile();
  Tell();
  std::unique_lock<std::mutex> lock(mutex_);
  if (!HeldLocked()) return;
  const Clock::time_point began = Clock::now();
  // Only the first of several waiting copiers starts the clock: two that wait through the same 10
  // s add 10 s to paused_for_, not 20.
  if (waiters_++ == 0) waiting_since_ = began;
  // Copied while locked, since the hold may be released or the phase changed once mutex_ is free.
  const std::string first = holds_.begin()->second.why;
  const std::string phase_then = phase_;
  lock.unlock();
  {
    std::lock_guard<std::mutex> show(show_mutex_);
    if (note_) note_("convert: paused in the " + phase_then + ": " + first);
  }
  // Needs mutex_ held: the stop path locks just before it, and the break leaves the loop still
  // locked.
  const auto leave = [&] {
    // Counted once the last waiter leaves: the rate leaves the pause out.
    if (--waiters_ == 0 && waiting_since_) {
      paused_for_ += Clock::now() - *waiting_since_;
      waiting_since_.reset();
    }
  };
  for (;;) {
    if (InterruptRequested()) {
      lock.lock();
      leave();
      throw Interrupted(StopSignal());
    }
    LookAtPauseFile();
    Tell();
    lock.lock();
    if (!HeldLocked()) break;
    const Clock::time_point now = Clock::now();
    const std::vector<std::string> holds = HoldsLocked(now);
    std::string all;
    for (const std::string& h : holds) all += (all.empty() ? "" : "; ") + h;
    const std::string phase = phase_;
    const std::string rows = std::to_string(before_ + stored_) +
                             (total_ ? " of " + std::to_string(*total_) : std::string()) + " rows";
    lock.unlock();
    {
      std::lock_guard<std::mutex> show(show_mutex_);
      if (live_text_) {
        live_text_(
            {phase + " paused for " + DurationText(Seconds(now - began)) + ", " + rows + ": " + all,
             phase + " paused for " + DurationText(Seconds(now - began)) + ": " + all,
             phase + " paused for " + DurationText(Seconds(now - began)), "paused"});
      }
    }
    lock.lock();
    // Waking early is harmless, since the loop looks again. A Release that came while mutex_ was
    // free for the live line is noticed at most kLook later.
    changed_.wait_for(lock, kLook);
    lock.unlock();
  }
  leave();
  const std::string phase = phase_;
  lock.unlock();
  std::lock_guard<std::mutex> show(show_mutex_);
  if (live_text_) live_text_({});
  if (note_) {
    note_("convert: the " + phase + " goes on after a pause of " +
          DurationText(Seconds(Clock::now() - began)));
  }
}

void RunControl::Stored(std::int64_t rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The catch-up stores rows again: they are not rows of the copy.
  (phase_ == "copy" ? stored_ : replayed_) += rows;
  const Clock::time_point now = Clock::now();
  // paused_for_ holds finished pauses only, so one that another copier is still in is added here.
  Clock::duration paused = paused_for_;
  if (waiting_since_) paused += now - *waiting_since_;
  const Clock::duration copying = now - start_ - paused;
  // The front is dropped only while the second sample is at least 60 s old. With samples at 0, 5,
  // 64 and 66 s, 66 - 5 = 61 drops the one at 0, then 66 - 64 = 2 keeps the one at 5.
  samples_.emplace_back(copying, stored_ + replayed_);
  // One sample older than the window is kept, to measure from.
  while (samples_.size() > 2 && copying - samples_[1].first >= kRateWindow) samples_.pop_front();
}

// The caller holds mutex_. From (5 s, 1000 rows) to (65 s, 7000 rows) is 6000 / 60 = 100 rows/s;
// no time between them gives 0.
double RunControl::RecentRateLocked() const {
  if (samples_.size() < 2) return 0;
  const auto& [t0, r0] = samples_.front();
  const auto& [t1, r1] = samples_.back();
  const double s = Seconds(t1 - t0);
  return s > 0 ? static_cast<double>(r1 - r0) / s : 0;
}

double RunControl::RecentRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return RecentRateLocked();
}

std::int64_t RunControl::BatchRows(std::int64_t given) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return batch_rows_.value_or(given);
}

bool RunControl::BatchRowsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return batch_rows_.has_value();
}

// A max-rate command gets a new limiter at the next call here, with no past, so its first Wait
// returns at once. Older ones stay in limiters_, which keeps pointers already handed out valid.
RateLimiter* RunControl::Limiter(RateLimiter* given) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!rate_) return given;
  if (*rate_ == 0) return nullptr;
  if (rate_changed_ || limiters_.empty()) {
    limiters_.push_back(std::make_unique<RateLimiter>(static_cast<double>(*rate_)));
    rate_changed_ = false;
  }
  return limiters_.back().get();
}

bool RunControl::CutOverAsked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cut_over_;
}

// The text is more than display: Stored counts rows as copied only while it is exactly "copy",
// else as replayed.
void RunControl::SetPhase(const std::string& phase) {
  std::lock_guard<std::mutex> lock(mutex_);
  phase_ = phase;
}

void RunControl::SetTotal(std::optional<std::int64_t> total, std::int64_t before) {
  std::lock_guard<std::mutex> lock(mutex_);
  total_ = total;
  before_ = before;
  stored_ = 0;
  // The samples hold totals that include stored_; kept past its reset, they could give a negative
  // rate.
  samples_.clear();
}

std::string RunControl::Status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  const std::int64_t done = before_ + stored_;
  std::string s = "phase: " + phase_ + "\nrows: " + std::to_string(done);
  if (total_) {
    s += " of " + std::to_string(*total_);
    if (*total_ > 0) {
      // Whole percent, rounded down: 2 of 3 rows is 200 / 3 = 66%.
      s += " (" + std::to_string(done * 100 / std::max<std::int64_t>(*total_, 1)) + "%)";
    }
  }
  if (replayed_ > 0) s += "\nreplayed: " + std::to_string(replayed_) + " rows of the catch-up";
  const double rate = RecentRateLocked();
  s += "\nrate: " + std::to_string(static_cast<std::int64_t>(rate + 0.5)) +
       " rows/s over the last minute";
  // A max-rate command wins even with 0: a run started at 500 then shows no max-rate.
  const std::int64_t cap = rate_ ? *rate_ : start_rate_;
  s += cap > 0 ? " (max-rate " + std::to_string(cap) + ")" : " (no max-rate)";
  if (batch_rows_) s += "\nbatch-size: " + std::to_string(*batch_rows_);
  if (HeldLocked()) {
    s += "\ntime left: paused";
  } else if (total_ && rate > 0 && *total_ >= done) {
    // With 1000 rows in all, 400 done and 50 rows/s, 600 / 50 leaves 12 s.
    s += "\ntime left: " + DurationText(static_cast<double>(*total_ - done) / rate);
  } else {
    s += "\ntime left: unknown";
  }
  const std::vector<std::string> holds = HoldsLocked(now);
  if (holds.empty()) {
    s += "\nheld by: nothing";
  } else {
    for (const std::string& h : holds) s += "\nheld by: " + h;
  }
  if (cut_over_) s += "\ncut-over: asked for";
  return s;
}

// Only changes state; the storing threads act on it at their next batch or look. No branch may
// hold mutex_ across Hold, Release, Holds, Status or Queue, which lock it themselves.
std::string RunControl::Command(const std::string& text) {
  const std::string line = Trimmed(text);
  // Without a space this is npos, and the whole line becomes the word with an empty argument.
  const std::size_t blank = line.find(' ');
  const std::string word = line.substr(0, blank);
  const std::string arg = blank == std::string::npos ? "" : Trimmed(line.substr(blank + 1));
  std::string answer;
  const auto usage = [] {
    return std::string(
        "error: the commands are status, pause, resume, max-rate N (0: no limit), batch-size N "
        "and cut-over");
  };
  if (word == "status" && arg.empty()) {
    return Status();  // not echoed: a watcher may ask it often
  } else if (word == "pause" && arg.empty()) {
    Hold(Source::kCommand, "the command pause (resume lets it go)");
    std::lock_guard<std::mutex> lock(mutex_);
    answer = "paused at " + std::to_string(before_ + stored_) +
             " rows: the copy and the catch-up stop after the batch in hand";
  } else if (word == "resume" && arg.empty()) {
    Release(Source::kCommand);
    const std::vector<std::string> holds = Holds();
    answer = holds.empty() ? "resumed" : "resumed; still held by: " + holds.front();
  } else if (word == "max-rate") {
    const std::optional<std::int64_t> n = Number(arg, 0, kMostRate);
    if (!n) {
      answer =
          "error: max-rate takes a whole number from 0 (no limit) to " + std::to_string(kMostRate);
    } else {
      // rate_changed_ makes Limiter build a new limiter, and rate_to_show_ makes Tell pass the
      // rate on; each is cleared by its own reader.
      std::lock_guard<std::mutex> lock(mutex_);
      rate_ = *n;
      rate_changed_ = true;
      rate_to_show_ = true;
      answer = *n == 0 ? "max-rate: no limit" : "max-rate: " + std::to_string(*n) + " rows/s";
    }
  } else if (word == "batch-size") {
    const std::optional<std::int64_t> n = Number(arg, 1, kMostBatchRows);
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked before the number, so a row-by-row run gets this answer even for a bad N.
    if (!batched_) {
      answer =
          "error: this run stores its rows one at a time, as the dialog does (started without "
          "--batch-size or --online): its batch size cannot be changed";
    } else if (!n) {
      answer = "error: batch-size takes a whole number from 1 to " + std::to_string(kMostBatchRows);
    } else {
      batch_rows_ = *n;
      answer = "batch-size: " + std::to_string(*n) + " rows from the next batch";
    }
  } else if (word == "cut-over" && arg.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!online_) {
      answer = "error: cut-over is for convert --online";
    } else {
      cut_over_ = true;
      answer =
          "cut-over: taken once the catch-up is done, whatever --postpone-cut-over says (not "
          "while the run is paused)";
    }
  } else {
    answer = usage();
  }
  Queue("convert: control socket: " + line.substr(0, 80) + ": " + answer);
  return answer;
}

namespace {

class ControlledRecordset : public db::RecordsetWrapper {
 public:
  ControlledRecordset(std::unique_ptr<db::RecordsetImpl> inner, RunControl& control,
                      RateLimiter* limiter)
      : RecordsetWrapper(std::move(inner)), control_(control), limiter_(limiter) {}
  // Holds are waited out before the rate, and both before the row is stored. The same limiter
  // serves Wait and Stored, so a max-rate command in between counts from the next row. If the
  // inner Update throws, the row is not counted.
  void Update() override {
    control_.BeforeBatch();
    RateLimiter* limiter = control_.Limiter(limiter_);
    if (limiter != nullptr) limiter->Wait();
    target().Update();
    if (limiter != nullptr) limiter->Stored(1);
    control_.Stored(1);
  }

 private:
  RunControl& control_;
  RateLimiter* limiter_;
};

class ControlledConnection : public db::ConnectionWrapper {
 public:
  ControlledConnection(std::unique_ptr<db::ConnectionImpl> inner, RunControl& control,
                       RateLimiter* limiter)
      : ConnectionWrapper(std::move(inner)), control_(control), limiter_(limiter) {}
  std::unique_ptr<db::RecordsetImpl> OpenRecordset(std::string_view source, int cursor_type,
                                                   int lock_type) override {
    auto rs = target().OpenRecordset(source, cursor_type, lock_type);
    // A read-only recordset stores nothing, so reads are neither paused nor paced.
    if (lock_type == db::adLockReadOnly) return rs;
    return std::make_unique<ControlledRecordset>(std::move(rs), control_, limiter_);
  }

 private:
  RunControl& control_;
  RateLimiter* limiter_;
};

}  // namespace

// The wrappers keep `control` by reference and `limiter` as a bare pointer, so both must outlive
// the wrapped connection and its recordsets. A null `limiter` means no pacing until a max-rate
// command.
void ControlRowsStored(db::Connection& conn, RunControl& control, RateLimiter* limiter) {
  conn.Wrap([&](std::unique_ptr<db::ConnectionImpl> inner) {
    return std::make_unique<ControlledConnection>(std::move(inner), control, limiter);
  });
}

}  // namespace qel::engine
