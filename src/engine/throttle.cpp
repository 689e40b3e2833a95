#include "engine/throttle.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "db/stored_rows.h"
#include "engine/stop.h"

namespace qel::engine {

namespace {

// The engine's numbers of a busy database and of a locked table.
constexpr std::int64_t kEngineBusy = 5;
constexpr std::int64_t kEngineLocked = 6;
constexpr auto kLeastPause = std::chrono::milliseconds(1);
// Between two tries of a pass that met a busy lock.
constexpr auto kRetryPause = std::chrono::milliseconds(50);

}  // namespace

LockPacer::LockPacer(bool immediate, Clock::duration longest_hold)
    : immediate_(immediate), longest_hold_(longest_hold) {}

void LockPacer::Begin(db::Connection& conn) {
  if (immediate_) {
    conn.Execute("BEGIN IMMEDIATE", db::adExecuteNoRecords);
  } else {
    conn.BeginTrans();
  }
}

void LockPacer::Before() {
  std::this_thread::sleep_until(free_until_);
  began_ = Clock::now();
}

void LockPacer::After() {
  const Clock::time_point now = Clock::now();
  const Clock::duration held = std::max<Clock::duration>(now - began_, kLeastPause);
  // From as long as it was held to half as long again.
  const auto extra = std::chrono::duration_cast<Clock::duration>(
      held * std::uniform_real_distribution<double>(0, 0.5)(random_));
  free_until_ = now + held + extra;
}

bool LockPacer::Due() const { return Clock::now() - began_ >= longest_hold_; }

bool IsEmbedded(db::Connection& conn) {
  // Only the embedded engine's provider reads its catalog this way.
  try {
    return db::ReadStoredRows(conn, "sqlite_master", {"name"}, nullptr).has_value();
  } catch (const db::Error&) {
    return false;
  }
}

bool IsBusy(db::Connection& conn, const db::Error& e) {
  const std::int64_t primary = e.Number() & 0xFF;
  if (e.Number() < 0 || (primary != kEngineBusy && primary != kEngineLocked)) return false;
  return IsEmbedded(conn);
}

bool IsRowGoneWhileRead(db::Connection& conn, const db::Error& e) {
  constexpr std::int64_t kEngineError = 1;
  if (e.Number() < 0 || (e.Number() & 0xFF) != kEngineError) return false;
  // sqlite3_blob_open's words for a row deleted, or a body set NULL (or to
  // another type), since the row was read.
  const std::string& d = e.Description();
  if (d.rfind("no such rowid", 0) != 0 && d.rfind("cannot open value of type", 0) != 0) {
    return false;
  }
  return IsEmbedded(conn);
}

void RetryWhileBusy(db::Connection& conn, const std::function<void()>& pass,
                    const std::function<void(const db::Error&)>& retried) {
  std::optional<std::chrono::steady_clock::time_point> failing_since;
  for (;;) {
    try {
      pass();
      return;
    } catch (const Interrupted&) {
      throw;
    } catch (const db::Error& e) {
      const auto now = std::chrono::steady_clock::now();
      if (!failing_since) failing_since = now;
      if (!(IsBusy(conn, e) || IsRowGoneWhileRead(conn, e)) ||
          now - *failing_since >= kBusyRetryFor) {
        throw;
      }
      if (retried) retried(e);
    }
    for (auto waited = std::chrono::milliseconds(0); waited < kRetryPause;
         waited += std::chrono::milliseconds(10)) {
      if (InterruptRequested()) throw Interrupted(StopSignal());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

namespace {

// A target recordset whose rows are stored no faster than `limiter` lets
// them (--max-rate without batches).
class LimitedRecordset : public db::RecordsetWrapper {
 public:
  LimitedRecordset(std::unique_ptr<db::RecordsetImpl> inner, RateLimiter& limiter)
      : RecordsetWrapper(std::move(inner)), limiter_(limiter) {}
  void Update() override {
    limiter_.Wait();
    target().Update();
    limiter_.Stored(1);
  }

 private:
  RateLimiter& limiter_;
};

class LimitedConnection : public db::ConnectionWrapper {
 public:
  LimitedConnection(std::unique_ptr<db::ConnectionImpl> inner, RateLimiter& limiter)
      : ConnectionWrapper(std::move(inner)), limiter_(limiter) {}
  std::unique_ptr<db::RecordsetImpl> OpenRecordset(std::string_view source, int cursor_type,
                                                   int lock_type) override {
    auto rs = target().OpenRecordset(source, cursor_type, lock_type);
    if (lock_type == db::adLockReadOnly) return rs;
    return std::make_unique<LimitedRecordset>(std::move(rs), limiter_);
  }

 private:
  RateLimiter& limiter_;
};

}  // namespace

void LimitRowsStored(db::Connection& conn, RateLimiter& limiter) {
  conn.Wrap([&](std::unique_ptr<db::ConnectionImpl> inner) {
    return std::make_unique<LimitedConnection>(std::move(inner), limiter);
  });
}

}  // namespace qel::engine
