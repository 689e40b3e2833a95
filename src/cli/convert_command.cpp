/*
 * Runs one conversion from opening the connection to the exit status. RunConvert wraps the
 * connection in layers, one that feeds the live line and one that slows the storing of rows, and
 * hands it to the service or, for batches, to RunBatchedConversion. Database errors end up in Err
 * and a stop signal in interrupted, and the two are reported differently. The counter shared with
 * the connection tells how far the copy got, which the closing notes depend on.
 */
#include "cli/convert_command.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "cli/batch_copy.h"
#include "cli/exit_status.h"
#include "cli/interrupt.h"
#include "cli/phase_watch.h"
#include "cli/rate_limit.h"
#include "cli/tables.h"
#include "conversion/messages.h"
#include "conversion/qeldb_global.h"
#include "conversion/qeldb_notes_support.h"
#include "db/error.h"

namespace qel::cli {

namespace {

// Callers pass table_created as true once the target was requested, so that a table which may
// exist is mentioned. When it is false, stored is not used.
std::string InterruptedNote(int sig, std::int64_t stored, bool table_created) {
  const std::string by = "Stopped by " + StopSignalName(sig);
  if (!table_created) return by + " before anything was changed.";
  return by + ": new_notes holds " + std::to_string(stored) +
         " rows and notes is unchanged. convert --resume continues the copy; or drop new_notes "
         "(DROP TABLE new_notes) or rename it before the next run.";
}

// A target recordset whose rows are stored no faster than `limiter` lets
// them (--max-rate without batches).
class LimitedRecordset : public db::RecordsetWrapper {
 public:
  LimitedRecordset(std::unique_ptr<db::RecordsetImpl> inner, RateLimiter& limiter)
      : RecordsetWrapper(std::move(inner)), limiter_(limiter) {}
  // The wait comes before the row is stored and the count after it, so a row whose Update throws
  // is not counted against the rate.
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
    // Reading is not slowed: a read-only recordset goes out unwrapped, and one opened with any
    // other lock type is taken as a target of the copy.
    if (lock_type == db::adLockReadOnly) return rs;
    return std::make_unique<LimitedRecordset>(std::move(rs), limiter_);
  }

 private:
  RateLimiter& limiter_;
};

// The result of a table whose NoteText is already wide text.
constexpr std::int32_t kAlreadyText = 1;

// The closing line: the rows copied, the time of the whole run and the rate.
std::string Summary(std::int64_t rows, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Rounds to the nearest whole rate: 2000 rows in 3 s give 666.67, plus 0.5 is 667.17, so 667. An
  // elapsed time of zero gives 0 instead of a division by zero.
  const auto rate = static_cast<std::int64_t>(seconds > 0 ? rows / seconds + 0.5 : 0);
  return "convert: " + std::to_string(rows) + " rows copied in " + LiveLine::Duration(seconds) +
         " (" + std::to_string(rate) + " rows/s)";
}

}  // namespace

// Returns kExitUsage when the connection cannot be opened, kExitStoppedBySignal plus the signal
// number after a stop, kExitFailed after a failed conversion and kExitOk otherwise.
int RunConvert(const std::string& connection_string, Console& console, bool quiet,
               const ConvertOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  ConsoleWindowSystem window_system(console);
  auto counter = std::make_shared<StoreCounter>();
  LiveLine& live = console.live();

  db::ErrInfo Err;
  std::unique_ptr<db::Connection> oConnection;
  live.Phase("opening the connection");
  Err.Run([&] { oConnection = OpenInterruptible(connection_string, counter); });
  if (Err.Number() != 0) {
    // The live line is closed first because the box is written to standard error too.
    live.Close();
    window_system.MsgBox(kCouldNotOpenConnection + Err.Description(), kMsgBoxExclamation);
    return kExitUsage;
  }
  // A batch size of 1 or less means the service's own copy, row by row.
  const bool batched = options.batch_size > 1;
  std::int64_t stored_in_batches = 0;  // rows of the batches stored so far
  // A server that does not act on a cancel: the run ends there, with the
  // state of the database as far as it is known.
  SetEndOfUnansweredCancel([&](int sig, bool creating) {
    live.Close();
    console.LastNote(
        creating
            ? "Stopped by " + StopSignalName(sig) +
                  " while the creation of new_notes waited on a lock of another session: "
                  "the server may still create new_notes when that lock is let go. Drop "
                  "new_notes (DROP TABLE new_notes) if it is there before the next run."
            : InterruptedNote(sig, batched ? stored_in_batches : counter->stored,
                              counter->table_created || counter->target_requested) +
                  (counter->target_requested
                       ? " The run ended when the server did not answer after the stop (a stalled "
                         "link, or a statement waiting on a lock of another session); a row being "
                         "stored then may be in new_notes too."
                       : ""));
    // _exit runs no destructors and no exit handlers, so nothing more is asked of a connection
    // whose server does not answer. LastNote has already flushed its text.
    _exit(kExitStoppedBySignal + sig);
  });
  // What the new notes will not have, said before anything changes.
  // (Unless a stop came meanwhile: the run then changes nothing.)
  for (const LeftBehind& l : WhatStaysBehind(*oConnection))
    if (!InterruptRequested()) console.Box(l.message, kMsgBoxExclamation);
  // The rows are counted only for the live line, which needs the total for its percentage and time
  // left; without it, that query is spared.
  if (live.enabled()) {
    auto watch = std::make_shared<PhaseWatch>(live);
    oConnection->Wrap([&](std::unique_ptr<db::ConnectionImpl> inner) {
      return WatchPhases(std::move(inner), watch);
    });
    console.SetTotal(CountRows(*oConnection, qeldbGlobal::kCurrentTable));
  }

  std::optional<RateLimiter> limiter;
  if (options.max_rate > 0) {
    limiter.emplace(static_cast<double>(options.max_rate));
    console.SetRateCap(options.max_rate);
  }
  // A batched copy gets the limiter through BatchOptions instead. This layer goes outside the
  // phase watch, so the limiter's waits happen before a call reaches the watch.
  if (limiter && !batched) {
    oConnection->Wrap([&](std::unique_ptr<db::ConnectionImpl> inner) {
      return std::make_unique<LimitedConnection>(std::move(inner), *limiter);
    });
  }

  qeldbNotesSupport service(window_system);
  service.OnStatus([&](const std::string& text) { console.Status(text); });
  std::int32_t result = 0;
  int interrupted = 0;
  Err.Run([&] {
    // A stop is caught inside the function given to Err.Run, which keeps it apart from conversion
    // errors: interrupted then holds the signal number, and 0 means that no stop ended the run.
    try {
      if (batched) {
        BatchOptions batch;
        batch.rows = options.batch_size;
        batch.limiter = limiter ? &*limiter : nullptr;
        result = RunBatchedConversion(
            *oConnection, window_system, [&](const std::string& text) { console.Status(text); },
            batch, stored_in_batches);
      } else {
        result = service.ConvertRecordsetToText(*oConnection);
      }
    } catch (const Interrupted& e) {
      interrupted = e.signal();
    }
  });
  // The callback refers to local variables of this function, so it must be removed before they go.
  SetEndOfUnansweredCancel(nullptr);
  live.Close();
  // A batched copy counts the rows of the batches it stored; a row kept for
  // a batch that was not stored is not in new_notes.
  const std::int64_t stored = batched ? stored_in_batches : counter->stored;
  if (interrupted != 0) {
    // Stopped before the table creation returned nothing was created; from
    // then on, the table exists.
    console.LastNote(
        InterruptedNote(interrupted, stored, counter->table_created || counter->target_requested));
    return kExitStoppedBySignal + interrupted;
  }
  if (Err.Number() != 0) {
    window_system.MsgBox(kConversionFailed + Err.Description(), kMsgBoxExclamation);
    // Sets the number for both the completion line, which is printed after a failure too, and the
    // exit status.
    result = kResultOfFailedConversion;
    if (batched && counter->target_requested) {
      console.Note("new_notes holds " + std::to_string(stored) +
                   " rows, each batch stored whole; the batch in which the copy failed was "
                   "not stored.");
    }
  }
  console.Result(kCompletedConversion + std::to_string(result));
  if (result == kAlreadyText && Err.Number() == 0) {
    console.Note(std::string("NoteText of notes is already text (NTEXT): nothing was changed."));
  } else if (!quiet && counter->target_requested && Err.Number() == 0) {
    console.Note(Summary(stored, std::chrono::steady_clock::now() - start));
  }
  // The connection is let go before the last check, so a stop that arrives while it closes is
  // still reported.
  oConnection.reset();
  if (InterruptRequested()) {
    const std::string name = StopSignalName(StopSignal());
    console.LastNote(counter->target_requested
                         ? name + " came after the copy; the table swap was let finish."
                         : name + " came too late to stop the run; it went to its end.");
  }
  // A stop that came too late to end the run does not change the exit status; only the result
  // decides it.
  return result == kResultOfFailedConversion ? kExitFailed : kExitOk;
}

}  // namespace qel::cli
