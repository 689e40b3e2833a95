/*
 * Copies rows of notes into new_notes, either through several sessions or by one scan on a single
 * connection. ParallelCopy splits the plan's missing rows into shares and runs a Session thread
 * for each; the sessions report through one Shared object, which the calling thread polls to pass
 * progress on and, after joining them, to rethrow the first error. RunParallelConversion and
 * CopyMissingInParallel make the plan and call it. ScanCopy instead feeds each scanned row to the
 * batched store through a small recordset adapter, whose current row it switches by pointer.
 */
#include "engine/parallel_copy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "conversion/qeldb_global.h"
#include "conversion/qeldb_notes_support.h"
#include "db/connection_string.h"
#include "db/error.h"
#include "db/provider.h"
#include "db/stored_rows.h"
#include "engine/rate_limit.h"
#include "engine/read_ahead.h"
#include "engine/row_store.h"
#include "engine/stop.h"
#include "engine/throttle.h"

namespace qel::engine {

namespace {

using namespace qeldbGlobal;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The number of the error that refuses a copy by NoteID ranges.
constexpr std::int64_t kNoteIdsNotUsable = 1;

// What one session copies: the places of plan.ids in [first, last], read by
// the NoteID spans `spans`.
struct Share {
  // Both ends are inclusive indexes into plan.ids, not NoteIDs; rows already present may lie
  // between them.
  std::size_t first = 0, last = 0;
  std::vector<IdSpan> spans;
};

// The runs of missing places in [from, to), merged (over the fewest present
// rows between them) down to at most `most` spans of NoteIDs.
std::vector<IdSpan> SpansOf(const ResumePlan& plan, std::size_t from, std::size_t to,
                            std::size_t most) {
  struct Run {
    std::size_t first, last;
  };
  std::vector<Run> runs;
  for (std::size_t i = from; i < to; ++i) {
    if (plan.present[i]) continue;
    // Runs join neighbouring places, not neighbouring NoteIDs: ids 10 and 20 next to each other in
    // plan.ids make one run.
    if (!runs.empty() && runs.back().last + 1 == i) {
      runs.back().last = i;
    } else {
      runs.push_back({i, i});
    }
  }
  // Needs `most` of at least 1, so that two runs exist whenever best = 1 is used. Runs 0-1, 5-5
  // and 7-9 with most = 2 have gaps of 4 and 2, so the last two become 5-9. The present row swept
  // in at place 6 is dropped later by Session::Keep.
  while (runs.size() > most) {
    std::size_t best = 1;
    for (std::size_t r = 2; r < runs.size(); ++r) {
      if (runs[r].first - runs[r - 1].last < runs[best].first - runs[best - 1].last) best = r;
    }
    runs[best - 1].last = runs[best].last;
    runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(best));
  }
  std::vector<IdSpan> spans;
  for (const Run& r : runs) spans.push_back({plan.ids[r.first], plan.ids[r.last]});
  return spans;
}

// The missing rows split by count into `jobs` shares of consecutive places.
std::vector<Share> Split(const ResumePlan& plan, int jobs) {
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < plan.ids.size(); ++i) {
    if (!plan.present[i]) missing.push_back(i);
  }
  std::vector<Share> shares;
  // Never more shares than missing rows, so none is empty; with nothing missing n is 0 and the
  // loop, with its division, does not run.
  const std::size_t n = std::min(missing.size(), static_cast<std::size_t>(std::max(jobs, 1)));
  for (std::size_t j = 0; j < n; ++j) {
    // Cutting at j * size / n spreads the remainder: 10 missing rows over 3 shares give [0,3),
    // [3,6) and [6,10).
    const std::size_t a = missing.size() * j / n;
    const std::size_t b = missing.size() * (j + 1) / n;
    if (a == b) continue;
    Share s;
    s.first = missing[a];
    s.last = missing[b - 1];
    // SpansOf takes a half-open range, hence the + 1 on the inclusive last place.
    s.spans = SpansOf(plan, s.first, s.last + 1, kResumeSpans);
    shares.push_back(std::move(s));
  }
  return shares;
}

std::string SelectOf(const std::vector<std::string>& columns, const IdSpan& span) {
  std::string list;
  for (const std::string& c : columns) list += (list.empty() ? "" : ", ") + c;
  // The first column must be the key. The bounds are integers, so they can be joined into the text
  // without quoting.
  return "SELECT " + list + " FROM " + kCurrentTable + " WHERE " + columns.front() + " BETWEEN " +
         std::to_string(span.low) + " AND " + std::to_string(span.high);
}

// Ends a session whose copy another session's error ended.
struct Ended {};

// What the sessions share with the calling thread.
struct Shared {
  // Guards every member below except `abort`, which is atomic because each session reads it once a
  // row without the lock.
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t stored = 0;
  int running = 0;
  std::exception_ptr error;
  std::atomic<bool> abort{false};
  CopyFigures figures;
};

class Session {
 public:
  // Apart from its share and limiter, the session keeps references and a pointer; what they name
  // must outlive the thread, which ParallelCopy ensures by joining before it returns.
  Session(const std::string& connection_string, const ResumePlan& plan, Share share,
          const ParallelOptions& options, std::optional<RateLimiter> limiter, Shared& shared,
          std::vector<std::uint8_t>* found)
      : connection_string_(connection_string),
        plan_(plan),
        share_(std::move(share)),
        options_(options),
        limiter_(std::move(limiter)),
        shared_(shared),
        found_(found) {}

  // The thread's body. Errors of the copy are caught here, since an exception leaving a thread
  // function would end the process; they reach the caller through shared_.error.
  void Run() {
    const auto began = Clock::now();
    ReadAheadTimes times;
    try {
      Copy(times);
    } catch (const Ended&) {
      // Another session's error ends the copy; this one gave up its batch.
    } catch (...) {
      std::lock_guard<std::mutex> lock(shared_.mutex);
      // The first error wins; later ones are dropped, as ParallelCopy can rethrow only one.
      if (!shared_.error) shared_.error = std::current_exception();
      bool stop = false;
      try {
        // Rethrown only to sort it by type: an Interrupted must not set `abort`, or the other
        // sessions would give up batches they would otherwise store.
        throw;
      } catch (const Interrupted&) {
        // Each session meets the stop itself, and stores its batch first.
      } catch (...) {
        stop = true;
      }
      if (stop) shared_.abort = true;
    }
    std::lock_guard<std::mutex> lock(shared_.mutex);
    CopyFigures& f = shared_.figures;
    const double wall = Seconds(Clock::now() - began);
    f.reading += times.reading;
    f.reader_waited += times.reader_waited;
    f.store_waited += times.store_waited;
    // The wall time covers opening the connections too; what is not spent waiting for rows counts
    // as storing, never below zero.
    f.storing += std::max(0.0, wall - times.store_waited);
    f.peak_queue_bytes = std::max(f.peak_queue_bytes, times.peak_bytes);
    // Reached on success and on failure alike: ParallelCopy waits for `running` to come down to 0
    // and would otherwise wait forever.
    --shared_.running;
    shared_.changed.notify_all();
  }

 private:
  // Opens two connections, so that reading ahead and storing do not share one, then moves rows
  // from the first to the second until the spans are exhausted, another session aborts or an error
  // is thrown.
  void Copy(ReadAheadTimes& times) {
    auto read_counter = std::make_shared<StoreCounter>();
    auto write_counter = std::make_shared<StoreCounter>();
    std::unique_ptr<db::Connection> reader = OpenInterruptible(connection_string_, read_counter);
    std::unique_ptr<db::Connection> writer = OpenInterruptible(connection_string_, write_counter);
    for (const std::string& statement : options_.session_begin) {
      writer->Execute(statement, db::adExecuteNoRecords);
    }
    std::vector<std::string> selects;
    for (const IdSpan& span : share_.spans) selects.push_back(SelectOf(options_.columns, span));
    ReadAheadOptions ahead_options;
    ahead_options.columns = options_.columns;
    ahead_options.key = options_.columns.front();
    ahead_options.keep = [this](const db::Value& v) { return Keep(v); };
    ahead_options.max_rows = kAheadRows;
    ahead_options.max_bytes = kAheadBytes;
    // Declared after `reader`, so it is destroyed before the connection it reads from.
    ReadAhead ahead(*reader, std::move(selects), std::move(ahead_options));

    BatchOptions batch = options_.batch;
    // This is the session's own limiter, already cut down to its part of the rate; the pacer of
    // the caller's batch is cleared.
    batch.limiter = limiter_ ? &*limiter_ : nullptr;
    batch.pacer = nullptr;
    std::optional<BatchSizer> sizer;
    // The sizer lives outside the try block, so it outlasts the store that holds a pointer to it.
    batch.sizer = options_.auto_size ? &sizer.emplace() : nullptr;
    std::int64_t told = 0;
    // The store tells its running count, while the shared total sums all sessions, so only the
    // difference is added: told 500 and now 800 adds 300.
    batch.on_stored = [&](std::int64_t now) {
      std::lock_guard<std::mutex> lock(shared_.mutex);
      shared_.stored += now - told;
      told = now;
      shared_.changed.notify_all();
    };
    std::int64_t stored = 0;
    try {
      std::unique_ptr<RowStore> store = OpenBatchedStore(*writer, kNewTable, batch, stored);
      db::Recordset& source = ahead.Source();
      for (; !source.Eof(); source.MoveNext()) {
        // Checked between rows, so a session leaves at its next row; skipping Close gives up the
        // batch in hand.
        if (shared_.abort) throw Ended{};
        store->Store(source);
      }
      store->Close();
    } catch (...) {
      // Taken on this path too, because `ahead` is gone once Copy is left and Run still adds the
      // times to the figures.
      times = ahead.times();
      throw;
    }
    times = ahead.times();
    // Comes after Close, so the rows handed over before a reading error are stored before that
    // error is thrown.
    ahead.RethrowError();
  }

  // Decides whether a row read by a span is this session's to copy. A key that is no whole number,
  // or is not in the plan, goes to `unknown` (as 0 in the first case) and is left out unless that
  // callback throws.
  bool Keep(const db::Value& v) {
    const std::optional<std::int64_t> id = WholeNoteId(v);
    const std::optional<std::size_t> at = id ? plan_.Find(*id) : std::nullopt;
    if (!at) {
      if (options_.unknown) options_.unknown(id.value_or(0));
      return false;
    }
    // Merged spans also read rows that new_notes already holds; without this test they would be
    // stored twice.
    if (*at < share_.first || *at > share_.last || plan_.present[*at]) return false;
    // Needs no lock: shares do not overlap, so each session writes different bytes. A
    // std::vector<bool> would pack places together and break that.
    if (found_ != nullptr) (*found_)[*at] = 1;
    return true;
  }

  const std::string& connection_string_;
  const ResumePlan& plan_;
  Share share_;
  const ParallelOptions& options_;
  std::optional<RateLimiter> limiter_;
  Shared& shared_;
  std::vector<std::uint8_t>* found_;
};

}  // namespace

namespace {

std::string Secs(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", s);
  return text;
}

}  // namespace

std::string StatsText(const CopyFigures& f, std::int64_t rows, double whole) {
  // Zero sessions means that ParallelCopy left no figures, so only the run's whole time can be
  // told.
  if (f.sessions == 0) {
    return "convert --stats: " + std::to_string(rows) + " rows in " + Secs(whole) +
           " in all; the copy's own figures are measured by the sessions of --jobs on a "
           "server.";
  }
  // Adding 0.5 before the cast rounds to nearest: 2000 rows in 3 s give 667. A wall time of zero
  // gives a rate of 0.
  const auto rate = static_cast<std::int64_t>(f.wall > 0 ? rows / f.wall + 0.5 : 0);
  // The queue's bytes are rounded up to whole KiB, so 1 byte shows as 1 and 1536 bytes as 2.
  return "convert --stats: the copy " + std::to_string(rows) + " rows in " + Secs(f.wall) + " (" +
         std::to_string(rate) + " rows/s) by " + std::to_string(f.sessions) +
         (f.sessions == 1 ? " session" : " sessions") + "; summed over the sessions: reading " +
         Secs(f.reading) + ", storing " + Secs(f.storing) +
         " (the waits for the link and --max-rate in it), stores waiting for rows read " +
         Secs(f.store_waited) + ", readers waiting for room " + Secs(f.reader_waited) +
         "; largest read-ahead queue " + std::to_string((f.peak_queue_bytes + 1023) / 1024) +
         " KiB; the fixed phases (opening, the catalog's reads, the table creation, the "
         "swap and the indexes) " +
         Secs(std::max(0.0, whole - f.wall)) + ".";
}

namespace {

// One row of ReadStoredRows seen as the current row of a read-only
// recordset: each value as read, a long value as one piece. The rows come
// in one vector, filled anew for each: `serial` tells them apart.
class RowRecordset : public db::RecordsetImpl {
 public:
  // `row` is a reference to the caller's pointer, so when ScanCopy points it at another row, this
  // recordset shows that row without being told.
  RowRecordset(const std::vector<std::string>& columns, const std::vector<int>& types,
               const std::vector<db::Value>*& row, const std::uint64_t& serial)
      : columns_(columns), types_(types), row_(row), serial_(serial) {}
  bool Eof() override { return row_ == nullptr; }
  // Nothing to do: the scan's callback in ScanCopy moves to the next row, not the reader of the
  // recordset.
  void MoveNext() override {}
  void Close() override {}
  void AddNew() override { ReadOnly(); }
  void Update() override { ReadOnly(); }
  int FieldIndex(std::string_view name) override {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (db::EqualsNoCase(columns_[i], name)) return static_cast<int>(i);
    }
    throw db::Error(db::errc::kItemNotFound,
                    "Item cannot be found in the collection corresponding to the requested name "
                    "or ordinal.");
  }
  int FieldType(int index) override { return types_.at(static_cast<std::size_t>(index)); }
  db::Value GetValue(int index) override { return Current().at(static_cast<std::size_t>(index)); }
  void SetValue(int, const db::Value&) override { ReadOnly(); }
  db::Value GetChunk(int index, long) override {
    const std::vector<db::Value>& row = Current();
    // A new row or another column starts the value afresh. The first call then gives the whole
    // value, whatever size was asked for, and the next gives Null, which ends a loop over pieces.
    if (serial_ != given_ || index != column_) {
      given_ = serial_;
      column_ = index;
      done_ = false;
    }
    const db::Value& v = row.at(static_cast<std::size_t>(index));
    if (done_ || v.IsNull()) return db::Value();
    done_ = true;
    if (v.kind() == db::Value::Kind::kBinary || v.kind() == db::Value::Kind::kText) return v;
    throw db::Error(1, std::string("cannot open value of type ") +
                           (v.kind() == db::Value::Kind::kInteger ? "integer" : "real"));
  }
  void AppendChunk(int, const db::Value&) override { ReadOnly(); }

 private:
  [[noreturn]] static void ReadOnly() {
    throw db::Error(db::errc::kNotSupported, "The rows read are read only.");
  }
  const std::vector<db::Value>& Current() const {
    if (row_ == nullptr) {
      throw db::Error(db::errc::kNoCurrentRecord,
                      "Either BOF or EOF is True, or the current record has been deleted. "
                      "Requested operation requires a current record.");
    }
    return *row_;
  }
  const std::vector<std::string>& columns_;
  const std::vector<int>& types_;
  const std::vector<db::Value>*& row_;
  const std::uint64_t& serial_;
  std::uint64_t given_ = 0;  // the row whose piece was given
  int column_ = -1;
  bool done_ = false;
};

class RowConnection : public db::ConnectionImpl {
 public:
  // Exists so that a db::Recordset can be opened over the scanned rows; it ignores the query text
  // and hands its references on to a RowRecordset.
  RowConnection(const std::vector<std::string>& columns, const std::vector<int>& types,
                const std::vector<db::Value>*& row, const std::uint64_t& serial)
      : columns_(columns), types_(types), row_(row), serial_(serial) {}
  void Execute(std::string_view) override {
    throw db::Error(db::errc::kNotSupported, "The rows read run no statements.");
  }
  std::unique_ptr<db::RecordsetImpl> OpenRecordset(std::string_view, int, int) override {
    return std::make_unique<RowRecordset>(columns_, types_, row_, serial_);
  }

 private:
  const std::vector<std::string>& columns_;
  const std::vector<int>& types_;
  const std::vector<db::Value>*& row_;
  const std::uint64_t& serial_;
};

}  // namespace

void ScanCopy(db::Connection& conn, const BatchOptions& batch, std::int64_t& stored) {
  std::vector<std::string> columns = {kNoteID, kClassID, kTimeStamp};
  if (batch.columns != nullptr) columns = *batch.columns;
  columns.push_back(kNoteText);
  // Without a callback this call serves to get the column types, which the recordset needs before
  // the first row arrives.
  std::optional<std::vector<int>> types = db::ReadStoredRows(conn, kCurrentTable, columns, nullptr);
  if (!types) throw db::Error(db::errc::kNotSupported, "The engine reads no stored rows.");
  // `current` and `serial` are declared before `rows` and `source`, which refer to them, and so
  // outlive both.
  const std::vector<db::Value>* current = nullptr;
  std::uint64_t serial = 0;
  db::Connection rows(std::make_unique<RowConnection>(columns, *types, current, serial));
  db::Recordset source;
  source.Open(kCurrentTable, rows, db::adOpenForwardOnly, db::adLockReadOnly);
  std::unique_ptr<RowStore> store = OpenBatchedStore(conn, kNewTable, batch, stored);
  db::ReadStoredRows(conn, kCurrentTable, columns, [&](const std::vector<db::Value>& row) {
    // The pointer is good only during this callback. Clearing it after Store puts `source` at Eof
    // between rows, so nothing can read a stale row.
    current = &row;
    ++serial;
    store->Store(source);
    current = nullptr;
  });
  store->Close();
}

void KeepOnSessions(ParallelOptions& options, const KeptSchema& kept) {
  // The key goes first because SelectOf and ReadAhead take the front column as the key; the loop
  // skips it wherever it stands in kept.copied, so it is not selected twice.
  options.columns = {kNoteID};
  for (const std::string& c : kept.copied) {
    if (!db::EqualsNoCase(c, kNoteID)) options.columns.push_back(c);
  }
  options.columns.push_back(kNoteText);
  // Only a pointer is kept: `kept` must outlive `options` and its copies.
  options.batch.columns = &kept.copied;
  options.session_begin = kept.copy_begin;
}

int SessionsFor(db::Connection& conn, int jobs) {
  if (jobs < 1) return 1;
  // With kMostJobs at 64, a server gets 64 sessions for 100 jobs and 8 for 8.
  return IsEmbedded(conn) ? 1 : std::min(jobs, kMostJobs);
}

std::int64_t ParallelCopy(db::Connection& conn, const std::string& connection_string,
                          const ResumePlan& plan, const ParallelOptions& options,
                          std::int64_t& stored, std::vector<std::uint8_t>* found) {
  const auto began = Clock::now();
  const std::vector<Share> shares = Split(plan, SessionsFor(conn, options.jobs));
  // Sized before any thread starts, since the sessions write into it without a lock and it must
  // not move.
  if (found != nullptr) found->assign(plan.ids.size(), 0);
  Shared shared;
  // Set before the threads start; counting up inside them could let the wait loop see 0 and leave
  // too early.
  shared.running = static_cast<int>(shares.size());
  std::vector<std::unique_ptr<Session>> sessions;
  for (const Share& share : shares) {
    std::optional<RateLimiter> limiter;
    if (options.max_rate > 0) {
      // Divided by the shares, not the jobs: a rate of 1000 with 8 jobs but only 4 missing rows
      // gives 4 sessions 250 each.
      limiter.emplace(static_cast<double>(options.max_rate) / static_cast<double>(shares.size()));
    }
    sessions.push_back(std::make_unique<Session>(connection_string, plan, share, options,
                                                 std::move(limiter), shared, found));
  }
  const std::int64_t before = stored;
  if (options.began) options.began();
  std::vector<std::thread> threads;
  for (auto& s : sessions) threads.emplace_back([&s] { s->Run(); });
  std::int64_t told = 0;
  const std::int64_t total = plan.missing;
  // Runs on the calling thread only, so the caller's `stored` needs no lock. It adds the rows
  // counted before this copy and calls on_stored only when the count has changed.
  auto tell = [&](std::int64_t now) {
    stored = before + now;
    if (now != told && options.batch.on_stored) options.batch.on_stored(stored);
    told = now;
  };
  {
    std::unique_lock<std::mutex> lock(shared.mutex);
    while (shared.running > 0) {
      // The timeout keeps `tick` coming while no batch is finished; an early wake-up does no harm,
      // as the loop tests `running` again.
      shared.changed.wait_for(lock, std::chrono::milliseconds(100));
      const std::int64_t now = shared.stored;
      // Released during the callbacks, so that a slow one does not hold up sessions that need the
      // mutex to report a stored batch.
      lock.unlock();
      tell(now);
      if (options.tick) options.tick(stored - before, total);
      lock.lock();
    }
  }
  for (std::thread& t : threads) t.join();
  // Sessions may store their last batches and end while the lock is released above; the loop then
  // stops without having told those rows.
  tell(shared.stored);
  shared.figures.sessions = static_cast<int>(shares.size());
  shared.figures.wall = Seconds(Clock::now() - began);
  if (options.figures != nullptr) *options.figures = shared.figures;
  // Thrown last, after the joins, the exact count and the figures, so the caller has them even
  // when the copy failed.
  if (shared.error) std::rethrow_exception(shared.error);
  return stored - before;
}

std::int64_t CopyMissingInParallel(db::Connection& conn, const std::string& connection_string,
                                   Reporter& report, ParallelOptions options) {
  NoteIds notes = ReadNoteIds(conn, kCurrentTable);
  const NoteIds copied = ReadNoteIds(conn, kNewTable);
  const ResumePlan plan = PlanResume(std::move(notes.ids), copied.ids, kResumeSpans);
  report.SetTotal(static_cast<std::int64_t>(plan.ids.size()));
  if (plan.missing == 0) return 0;
  // ParallelCopy counts from 0 here, while the progress texts count all rows in new_notes,
  // including those already there.
  const std::int64_t before = plan.present_count;
  std::int64_t reported = before;
  options.batch.on_stored = [&](std::int64_t now) {
    const std::int64_t held = before + now;
    // Starts at the first multiple after the last count reported, since one call can pass several.
    // With a step of 100, going from 250 to 520 tells 300, 400 and 500.
    for (std::int64_t n =
             (reported / qeldbNotesSupport::kProgressEvery + 1) * qeldbNotesSupport::kProgressEvery;
         n <= held; n += qeldbNotesSupport::kProgressEvery) {
      report.Status("Processed " + std::to_string(n) + " notes...");
    }
    reported = held;
  };
  std::int64_t stored = 0;
  return ParallelCopy(conn, connection_string, plan, options, stored);
}

std::int32_t RunParallelConversion(db::Connection& conn, const std::string& connection_string,
                                   WindowSystem& window_system,
                                   const std::function<void(const std::string&)>& status,
                                   const ParallelOptions& options, std::int64_t& stored,
                                   const KeptSchema* kept, TextType type) {
  NoteIds notes = ReadNoteIds(conn, kCurrentTable);
  // Checked before RunBatchedConversion is called, which is what makes the message's "Nothing was
  // changed" true.
  const std::string faults = NoteIdFaults(notes);
  if (!faults.empty()) {
    throw db::Error(kNoteIdsNotUsable,
                    "convert --jobs splits the copy by NoteID and needs a NoteID that names each "
                    "row of notes: never NULL, a whole number, each value once. In notes, " +
                        faults + ". Nothing was changed; convert without --jobs.");
  }
  // The empty list of copied ids marks each row of notes as missing, so the whole table is copied.
  const ResumePlan plan = PlanResume(std::move(notes.ids), {}, kResumeSpans);
  ParallelOptions parallel = options;
  return RunBatchedConversion(
      conn, window_system, status, options.batch, stored,
      [&](db::Connection& main, db::Recordset&, const BatchOptions& batch, std::int64_t& count) {
        // The batch handed in by RunBatchedConversion replaces the one in the options, so its
        // settings and callbacks reach the sessions. `kept` is not passed to them: their columns
        // come from `options`, as KeepOnSessions fills it.
        parallel.batch = batch;
        ParallelCopy(main, connection_string, plan, parallel, count);
      },
      kept, type);
}

}  // namespace qel::engine
