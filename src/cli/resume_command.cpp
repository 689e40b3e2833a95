#include "cli/resume_command.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

#include "cli/batch_copy.h"
#include "cli/convert_command.h"
#include "cli/exit_status.h"
#include "cli/interrupt.h"
#include "cli/online_command.h"
#include "cli/phase_watch.h"
#include "cli/rate_limit.h"
#include "cli/resume_plan.h"
#include "cli/row_store.h"
#include "cli/tables.h"
#include "conversion/messages.h"
#include "conversion/qeldb_global.h"
#include "conversion/qeldb_notes_support.h"
#include "conversion/qeldb_table_swap.h"
#include "db/error.h"

namespace qel::cli {

namespace {

using namespace qeldbGlobal;

// Why a resume cannot go on; nothing has been changed when it is thrown.
struct CannotResume {
  std::string reason;
};

std::string IdList(const std::vector<std::int64_t>& ids, std::int64_t count) {
  std::string s;
  for (const std::int64_t id : ids) s += (s.empty() ? "" : ", ") + std::to_string(id);
  if (count > static_cast<std::int64_t>(ids.size())) s += ", ...";
  return s;
}

// Field.Type of NoteText in `table`, or nullopt when the table cannot be read.
std::optional<int> NoteTextType(db::Connection& conn, const char* table) {
  std::string why_not;
  std::unique_ptr<db::Recordset> rs = OpenForReading(conn, table, why_not);
  if (!rs) return std::nullopt;
  const int type = rs->Fields(kNoteText).Type();
  rs->Close();
  return type;
}

// The plan for copying `source` into new_notes, or CannotResume with the
// reason.
ResumePlan Plan(db::Connection& conn, const char* source) {
  NoteIds notes = ReadNoteIds(conn, source);
  const std::string faults = NoteIdFaults(notes);
  if (!faults.empty()) {
    throw CannotResume{
        "convert --resume needs a NoteID that names each row of notes: never NULL, "
        "a whole number, each value once. In notes, " +
        faults +
        ". Drop new_notes (DROP TABLE new_notes) and run convert without "
        "--resume."};
  }
  NoteIds copied = ReadNoteIds(conn, kNewTable);
  ResumePlan plan = PlanResume(std::move(notes.ids), copied.ids, kResumeSpans);
  if (plan.extra > 0) {
    throw CannotResume{"new_notes holds rows that are not rows of notes, or a row twice (NoteID " +
                       IdList(plan.first_extra, plan.extra) + "; " + std::to_string(plan.extra) +
                       " in all): notes changed after the copy began. Drop new_notes (DROP "
                       "TABLE new_notes) and run convert without --resume."};
  }
  return plan;
}

std::string Summary(std::int64_t rows, std::int64_t before,
                    std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const auto rate = static_cast<std::int64_t>(seconds > 0 ? rows / seconds + 0.5 : 0);
  return "convert: " + std::to_string(rows) + " rows copied in " + LiveLine::Duration(seconds) +
         " (" + std::to_string(rate) + " rows/s); " + std::to_string(before) +
         " were in new_notes already";
}

// The number of the error that ends a resume whose notes changed under it.
constexpr std::int64_t kNotesChanged = 1;

// A row of notes that the plan does not know: notes changed during the resume.
[[noreturn]] void Changed(std::int64_t id, const char* how) {
  throw db::Error(kNotesChanged, "NoteID " + std::to_string(id) + " " + how +
                                     ": notes changed during the resume. Nothing was swapped; "
                                     "run convert --resume again.");
}

}  // namespace

int RunResume(const std::string& connection_string, Console& console, bool quiet,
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
    live.Close();
    window_system.MsgBox(kCouldNotOpenConnection + Err.Description(), kMsgBoxExclamation);
    return kExitUsage;
  }

  // A server that does not act on a cancel: the run ends there. The resume
  // itself stores nothing before its plan is made, and a row is never
  // cancelled, so new_notes holds whole rows whichever call was waiting (a
  // batch not yet committed is rolled back by the server when the program
  // ends).
  SetEndOfUnansweredCancel([&](int sig, bool) {
    live.Close();
    console.LastNote("Stopped by " + StopSignalName(sig) +
                     " when the server did not answer (a stalled link, or a statement waiting on a "
                     "lock of another session); notes is "
                     "unchanged. convert --resume continues the copy.");
    _exit(kExitStoppedBySignal + sig);
  });
  struct EndOfCancelReset {
    ~EndOfCancelReset() { SetEndOfUnansweredCancel(nullptr); }
  } end_of_cancel_reset;
  // The copy of an online run is taken up by convert --online --resume only:
  // its changes since the copy began are still to be replayed.
  {
    std::string why_not;
    const std::optional<std::string> changes = ObjectType(*oConnection, kChangeTable, why_not);
    if (changes && !changes->empty()) {
      live.Close();
      console.Note(std::string("convert --resume: new_notes is the copy of an online run (its "
                               "change table ") +
                   kChangeTable +
                   " is there), which lacks the changes made since: convert --online --resume "
                   "goes on with it. Nothing was changed.");
      return kExitFailed;
    }
  }
  // Nothing to resume: the run is a plain convert.
  constexpr int kAbsent = -1;
  int notes_type = kAbsent, new_type = kAbsent, old_type = kAbsent;
  bool readable = true;
  try {
    notes_type = NoteTextType(*oConnection, kCurrentTable).value_or(kAbsent);
    new_type = NoteTextType(*oConnection, kNewTable).value_or(kAbsent);
    old_type = NoteTextType(*oConnection, kOldTable).value_or(kAbsent);
  } catch (const db::Error&) {
    readable = false;  // the convert that follows says why
  }
  const bool unconverted = notes_type != kAbsent && notes_type != db::adLongVarWChar;
  // Cut short between the two renames: old_notes is the original, new_notes
  // the whole copy; the swap goes on from its second rename.
  const bool between_renames = readable && notes_type == kAbsent &&
                               new_type == db::adLongVarWChar && old_type != kAbsent &&
                               old_type != db::adLongVarWChar;
  if (between_renames) {
    std::int64_t missing = -1;
    try {
      missing = Plan(*oConnection, kOldTable).missing;
    } catch (const CannotResume& c) {
      live.Close();
      console.Note("convert --resume: " + c.reason + " Nothing was changed.");
      return kExitFailed;
    } catch (const db::Error& e) {
      live.Close();
      window_system.MsgBox(kConversionFailed + e.Description(), kMsgBoxExclamation);
      return kExitFailed;
    }
    if (missing != 0) {
      live.Close();
      console.Note("convert --resume: notes is missing and new_notes lacks " +
                   std::to_string(missing) +
                   " rows of old_notes: rename old_notes back to notes, then run convert "
                   "--resume. Nothing was changed.");
      return kExitFailed;
    }
    console.Status("Starting Conversion");
    const std::int32_t result = SwapTablesAndIndex(*oConnection, window_system, kRenameNewStep);
    console.Status("Completed Conversion (" + std::to_string(result) + ")");
    live.Close();
    console.Result(kCompletedConversion + std::to_string(result));
    return result == kResultOfFailedConversion ? kExitFailed : kExitOk;
  }
  // Cut short during the indexes: notes is the converted copy and old_notes
  // the original; the swap goes on from the first index that is missing.
  if (readable && notes_type == db::adLongVarWChar && old_type != kAbsent &&
      old_type != db::adLongVarWChar) {
    std::string why_not;
    const std::optional<std::vector<std::string>> names =
        IndexNames(*oConnection, kCurrentTable, why_not);
    const char* const indexed[] = {kNoteID, kClassID, kTimeStamp};
    int first_missing = -1;
    for (int i = 0; names && i < 3 && first_missing < 0; ++i) {
      if (!HasIndex(*names, indexed[i])) first_missing = i;
    }
    if (first_missing >= 0) {
      console.Status("Starting Conversion");
      const std::int32_t result =
          SwapTablesAndIndex(*oConnection, window_system, kFirstIndexStep + first_missing);
      console.Status("Completed Conversion (" + std::to_string(result) + ")");
      live.Close();
      console.Result(kCompletedConversion + std::to_string(result));
      return result == kResultOfFailedConversion ? kExitFailed : kExitOk;
    }
  }
  if (!readable || !unconverted || new_type == kAbsent) {
    oConnection.reset();
    live.Close();
    if (readable && unconverted) {
      console.Note("convert --resume: there is no new_notes to resume; converting from the start.");
    }
    return RunConvert(connection_string, console, quiet, options);
  }

  auto refuse = [&](const std::string& reason) {
    live.Close();
    console.Note("convert --resume: " + reason + " Nothing was changed.");
    return kExitFailed;
  };
  if (new_type != db::adLongVarWChar) {
    return refuse("new_notes is not a copy that convert began: its NoteText is " +
                  TypeName(new_type) + ", not NTEXT.");
  }
  if (old_type != kAbsent) {
    return refuse(
        "old_notes exists: the table swap after the copy would stop at its first rename. Rename "
        "old_notes (or drop it) first.");
  }

  // What the new notes will not have was told by the convert that began the
  // copy (and check tells it); on a server it takes a second of catalog
  // queries, which a resume does not spend again.
  if (live.enabled()) {
    auto watch = std::make_shared<PhaseWatch>(live);
    watch->reads_in_copy = true;
    oConnection->Wrap([&](std::unique_ptr<db::ConnectionImpl> inner) {
      return WatchPhases(std::move(inner), watch);
    });
  }

  ResumePlan plan;
  bool planned = false;
  int interrupted = 0;
  try {
    plan = Plan(*oConnection, kCurrentTable);
    planned = true;
  } catch (const CannotResume& c) {
    return refuse(c.reason);
  } catch (const Interrupted& e) {
    interrupted = e.signal();
  } catch (const db::Error& e) {
    live.Close();
    window_system.MsgBox(kConversionFailed + e.Description(), kMsgBoxExclamation);
    return kExitFailed;
  }
  console.SetTotal(static_cast<std::int64_t>(plan.ids.size()));
  console.SetCopiedBefore(plan.present_count);

  // The copy of the missing rows, each stored once.
  std::int64_t stored = 0;
  const std::int64_t before = plan.present_count;
  const bool batched = options.batch_size > 1;
  std::int64_t stored_in_batches = 0;  // rows of the batches stored so far
  // The rows that new_notes gained: with batches, only whole batches stored.
  const auto gained = [&] { return batched ? stored_in_batches : counter->stored; };
  std::optional<RateLimiter> limiter;
  if (options.max_rate > 0) {
    limiter.emplace(static_cast<double>(options.max_rate));
    console.SetRateCap(options.max_rate);
  }
  BatchOptions batch;
  batch.rows = options.batch_size;
  batch.limiter = limiter ? &*limiter : nullptr;
  // The texts of a run without batches, for every multiple of 250 passed
  // once the batch that passed it is stored.
  std::int64_t reported = before;
  batch.on_stored = [&](std::int64_t now) {
    const std::int64_t held = before + now;
    for (std::int64_t n =
             (reported / qeldbNotesSupport::kProgressEvery + 1) * qeldbNotesSupport::kProgressEvery;
         n <= held; n += qeldbNotesSupport::kProgressEvery) {
      console.Status("Processed " + std::to_string(n) + " notes...");
    }
    reported = held;
  };
  std::int32_t result = 0;
  if (!interrupted) {
    console.Status("Starting Conversion");
    Err.Clear();
    Err.Run([&] {
      try {
        std::int64_t lCount = before;
        if (plan.missing > 0) {
          std::unique_ptr<RowStore> store =
              batched ? OpenBatchedStore(*oConnection, kNewTable, batch, stored_in_batches)
                      : OpenPerRowStore(*oConnection, limiter ? &*limiter : nullptr);
          for (const IdSpan& span : plan.spans) {
            db::Recordset source;
            source.Open(std::string("SELECT ") + kNoteID + ", " + kClassID + ", " + kTimeStamp +
                            ", " + kNoteText + " FROM " + kCurrentTable + " WHERE " + kNoteID +
                            " BETWEEN " + std::to_string(span.low) + " AND " +
                            std::to_string(span.high),
                        *oConnection, db::adOpenDynamic, db::adLockReadOnly);
            for (; !source.Eof(); source.MoveNext()) {
              const db::Value v = source.Fields(kNoteID).GetValue();
              const std::optional<std::int64_t> id = WholeNoteId(v);
              const std::optional<std::size_t> at = id ? plan.Find(*id) : std::nullopt;
              if (!at) Changed(id.value_or(0), "is not one that notes held when the resume began");
              if (plan.present[*at]) continue;
              store->Store(source);
              plan.present[*at] = true;
              ++stored;
              if (++lCount % qeldbNotesSupport::kProgressEvery == 0 && !batched) {
                console.Status("Processed " + std::to_string(lCount) + " notes...");
              }
            }
            source.Close();
          }
          store->Close();
        }
        if (stored != plan.missing) {
          for (std::size_t i = 0; i < plan.ids.size(); ++i) {
            if (!plan.present[i]) Changed(plan.ids[i], "was not found in notes");
          }
        }
        // A row that another session stored meanwhile (the last statement of
        // a client killed a moment before, which the server still finished)
        // would be there twice: the swap waits for a new_notes that holds
        // as many rows as notes.
        const std::optional<std::int64_t> held = CountRows(*oConnection, kNewTable);
        if (held != static_cast<std::int64_t>(plan.ids.size())) {
          throw db::Error(kNotesChanged,
                          "new_notes holds " + (held ? std::to_string(*held) : std::string("?")) +
                              " rows where notes holds " + std::to_string(plan.ids.size()) +
                              ": another session stored rows in new_notes during the resume. "
                              "Nothing was swapped; check tells what new_notes holds.");
        }
      } catch (const Interrupted& e) {
        interrupted = e.signal();
      }
    });
  }
  live.Close();
  if (interrupted != 0 && !planned) {
    console.LastNote("Stopped by " + StopSignalName(interrupted) + " before anything was changed.");
    return kExitStoppedBySignal + interrupted;
  }
  if (interrupted != 0) {
    const std::int64_t rows = before + gained();
    console.LastNote("Stopped by " + StopSignalName(interrupted) + ": new_notes holds " +
                     std::to_string(rows) +
                     " rows and notes is unchanged. convert --resume continues the copy.");
    return kExitStoppedBySignal + interrupted;
  }
  if (Err.Number() != 0) {
    window_system.MsgBox(kConversionFailed + Err.Description(), kMsgBoxExclamation);
    console.Result(kCompletedConversion + std::to_string(kResultOfFailedConversion));
    console.Note("convert --resume: new_notes holds " + std::to_string(before + gained()) +
                 (batched ? " rows, each batch stored whole; the batch in which the copy failed "
                            "was not stored. Once"
                          : " rows; once") +
                 " the cause is mended, convert --resume continues the copy.");
    return kExitFailed;
  }

  SetEndOfUnansweredCancel(nullptr);  // the swap is never cancelled
  result = SwapTablesAndIndex(*oConnection, window_system);
  console.Status("Completed Conversion (" + std::to_string(result) + ")");
  console.Result(kCompletedConversion + std::to_string(result));
  if (!quiet) console.Note(Summary(stored, before, std::chrono::steady_clock::now() - start));
  oConnection.reset();
  if (InterruptRequested()) {
    console.Note(StopSignalName(StopSignal()) +
                 " came after the copy; the table swap was let finish.");
  }
  return result == kResultOfFailedConversion ? kExitFailed : kExitOk;
}

}  // namespace qel::cli
