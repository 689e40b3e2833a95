#include "engine/migrator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "conversion/messages.h"
#include "conversion/qeldb_global.h"
#include "conversion/qeldb_notes_support.h"
#include "conversion/qeldb_statements.h"
#include "conversion/qeldb_table_swap.h"
#include "db/error.h"
#include "engine/applier.h"
#include "engine/catalog.h"
#include "engine/cut_over.h"
#include "engine/kept_schema.h"
#include "engine/note_rows.h"
#include "engine/outcome.h"
#include "engine/parallel_copy.h"
#include "engine/pause.h"
#include "engine/rate_limit.h"
#include "engine/resume_plan.h"
#include "engine/row_store.h"
#include "engine/run_lock.h"
#include "engine/steering.h"
#include "engine/stop.h"
#include "engine/streamer.h"
#include "engine/streamer_statements.h"
#include "engine/throttle.h"

namespace qel::engine {

using namespace qeldbGlobal;
using Clock = std::chrono::steady_clock;

namespace {

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// What a failed online run leaves, as the database shows it now (the
// failure may have been the database's own: a file replaced, a server gone).
std::string LeftAfterFailure(db::Connection& conn) {
  try {
    conn.Execute("SELECT 1", db::adExecuteNoRecords);
    std::string why_not;
    const std::optional<std::string> changes = ObjectType(conn, kChangeTable, why_not);
    if (!changes) throw db::Error(kCatalogUnread, why_not);
    int type = -1;
    if (std::unique_ptr<db::Recordset> rs = OpenForReading(conn, kCurrentTable, why_not)) {
      type = rs->Fields(kNoteText).Type();
      rs->Close();
    }
    if (!changes->empty() && type != -1 && type != db::adLongVarWChar) {
      return "notes is unchanged and the capture goes on; once the cause is mended, convert "
             "--online --resume goes on.";
    }
    if (changes->empty() && type == db::adLongVarWChar) {
      return "notes is converted (the cut-over was made) and old_notes holds the table as it "
             "was.";
    }
    return "the capture is not whole: check tells what the database holds.";
  } catch (const db::Error& e) {
    return "what the run left could not be read (" + e.Description() +
           "); check tells it once the database answers.";
  }
}

// Why a resume cannot go on; nothing has been changed when it is thrown.
struct CannotResume {
  std::string reason;
};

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

// The closing line: the rows copied, the time of the whole run and the rate.
std::string Summary(std::int64_t rows, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const auto rate = static_cast<std::int64_t>(seconds > 0 ? rows / seconds + 0.5 : 0);
  return "convert: " + std::to_string(rows) + " rows copied in " + DurationText(seconds) + " (" +
         std::to_string(rate) + " rows/s)";
}

// A resume's closing line: also the rows new_notes held before it.
std::string ResumeSummary(std::int64_t rows, std::int64_t before,
                          std::chrono::steady_clock::duration elapsed) {
  return Summary(rows, elapsed) + "; " + std::to_string(before) + " were in new_notes already";
}

// The number of the error that ends a resume whose notes changed under it.
constexpr std::int64_t kNotesChanged = 1;

// A row of notes that the plan does not know: notes changed during the resume.
[[noreturn]] void Changed(std::int64_t id, const char* how) {
  throw db::Error(kNotesChanged, "NoteID " + std::to_string(id) + " " + how +
                                     ": notes changed during the resume. Nothing was swapped; "
                                     "run convert --resume again.");
}

std::string InterruptedNote(int sig, std::int64_t stored, bool table_created) {
  const std::string by = "Stopped by " + StopSignalName(sig);
  if (!table_created) return by + " before anything was changed.";
  return by + ": new_notes holds " + std::to_string(stored) +
         " rows and notes is unchanged. convert --resume continues the copy; or drop new_notes "
         "(DROP TABLE new_notes) or rename it before the next run.";
}

// The result of a table whose NoteText is already wide text.
constexpr std::int32_t kAlreadyText = 1;

bool MayRun(db::Connection& conn, RunKind kind, const std::string& command, Reporter& report);

// Whether convert --jobs copies by sessions of their own: on a server. The
// embedded engine has one writer at a time, and a reader of its own beside
// the writer made the copy slower (measured: notes_bench --jobs-only):
// there --jobs is the batched copy on the run's own connection (a convert
// reading notes by one statement, ScanCopy), its batches of auto size
// unless a size is given.
bool JobsOnSessions(db::Connection& conn, const ConvertOptions& options) {
  return options.jobs > 0 && !IsEmbedded(conn);
}

// convert --jobs: the sessions, their batches (of auto size unless a size is
// given), the rate shared among them, the live line's count of all of them,
// and where the time went (into `figures`).
ParallelOptions JobsOptions(db::Connection& conn, Reporter& report, const ConvertOptions& options,
                            CopyFigures* figures = nullptr) {
  ParallelOptions p;
  p.jobs = options.jobs;
  p.batch.rows = options.batch_size > 1 ? options.batch_size : 1;
  p.auto_size = options.batch_size <= 1;
  p.max_rate = options.max_rate;
  p.figures = figures;
  if (!report.live().enabled()) return p;
  const int sessions = SessionsFor(conn, options.jobs);
  const auto began = Clock::now();
  p.tick = [&report, sessions, began, phase = false](std::int64_t stored,
                                                     std::int64_t total) mutable {
    if (!phase) report.live().Phase("copying notes into new_notes", total);
    phase = true;
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const auto rate = static_cast<std::int64_t>(seconds > 0 ? stored / seconds : 0);
    const std::string rows = std::to_string(stored) + " of " + std::to_string(total) + " rows";
    const std::string by = std::to_string(sessions) + (sessions == 1 ? " session" : " sessions");
    report.live().Text(
        {"copying notes into new_notes: " + rows + ", " + std::to_string(rate) + " rows/s, " + by,
         "copying: " + rows, rows});
  };
  return p;
}

// Opens the connection of a run of `kind` (`command`, for its messages),
// wrapped so that it stops at a stop signal (stop.h) and counts stored rows
// in `counter`, and takes the lock of one run at a time. Null, with the exit
// status in `status`, when it cannot be opened (the service's "Could Not
// Open Connection: " box, kExitUsage) or another run holds the lock
// (kExitFailed).
std::unique_ptr<db::Connection> OpenForRun(const std::string& connection_string,
                                           std::shared_ptr<StoreCounter> counter, Reporter& report,
                                           RunKind kind, const std::string& command, int& status) {
  db::ErrInfo Err;
  std::unique_ptr<db::Connection> conn;
  report.live().Phase("opening the connection");
  Err.Run([&] { conn = OpenInterruptible(connection_string, std::move(counter)); });
  if (Err.Number() != 0) {
    report.live().Close();
    report.window_system().MsgBox(kCouldNotOpenConnection + Err.Description(), kMsgBoxExclamation);
    status = kExitUsage;
    return nullptr;
  }
  if (!MayRun(*conn, kind, command, report)) {
    status = kExitFailed;
    return nullptr;
  }
  return conn;
}

// What ends the program when a server does not act on a cancel
// (SetEndOfUnansweredCancel), for as long as it lives.
class EndOfUnansweredCancel {
 public:
  explicit EndOfUnansweredCancel(std::function<void(int, bool)> end) {
    SetEndOfUnansweredCancel(std::move(end));
  }
  ~EndOfUnansweredCancel() { SetEndOfUnansweredCancel(nullptr); }
  EndOfUnansweredCancel(const EndOfUnansweredCancel&) = delete;
  EndOfUnansweredCancel& operator=(const EndOfUnansweredCancel&) = delete;
};

// Why a copy in new_notes cannot be taken up as asked: a new_notes begun by
// convert --keep-schema (every column of notes) resumed without it, whose
// rows would lose the other columns' values, or one begun without it
// resumed with it. "" when it can.
std::string ShapeMismatch(db::Connection& conn, const KeptSchema* kept) {
  const std::vector<std::string> copy = ColumnNames(conn, kNewTable);
  if (kept == nullptr) {
    if (std::all_of(copy.begin(), copy.end(), IsConversionColumn)) return "";
    return "new_notes has the columns of notes beyond the four (it was begun by convert "
           "--keep-schema): convert --resume --keep-schema goes on with it.";
  }
  const std::vector<std::string> notes = ColumnNames(conn, kCurrentTable);
  const bool same = copy.size() == notes.size() &&
                    std::equal(copy.begin(), copy.end(), notes.begin(),
                               [](const auto& a, const auto& b) { return db::EqualsNoCase(a, b); });
  if (same) return "";
  return "new_notes does not have the columns of notes (it was begun by a convert without "
         "--keep-schema): convert --resume goes on with it without --keep-schema; or drop "
         "new_notes (DROP TABLE new_notes) and run convert --keep-schema.";
}

// The resume's copy: each row of notes that `plan` marks missing, read by
// its NoteID ranges, stored once (`batch`: a batch at a time, counted in
// `stored_in_batches`; else row by row, each waiting for `limiter`), with
// the service's "Processed N notes..." texts without batches. Throws
// db::Error (kNotesChanged) when notes holds a row the plan does not know or
// lacks one it does, and when new_notes does not then hold as many rows as
// notes: nothing is swapped. Returns the rows stored.
std::int64_t CopyByPlan(db::Connection& conn, Reporter& report, ResumePlan& plan,
                        const BatchOptions* batch, RateLimiter* limiter,
                        std::int64_t& stored_in_batches, const KeptSchema* kept,
                        const ParallelOptions* parallel = nullptr,
                        const std::string& connection_string = {}) {
  std::int64_t stored = 0;
  const std::int64_t before = plan.present_count;
  const bool batched = batch != nullptr;
  std::int64_t lCount = before;
  const std::vector<std::string>* columns = kept ? &kept->copied : nullptr;
  if (plan.missing > 0 && kept) {
    for (const std::string& s : kept->copy_begin) conn.Execute(s, db::adExecuteNoRecords);
  }
  if (plan.missing > 0 && parallel != nullptr) {
    // convert --resume --jobs: the sessions find what any of them left.
    ParallelOptions p = *parallel;
    p.batch.on_stored = batch->on_stored;
    p.batch.columns = columns;
    p.unknown = [](std::int64_t id) {
      Changed(id, "is not one that notes held when the resume began");
    };
    std::vector<std::uint8_t> found;
    stored = ParallelCopy(conn, connection_string, plan, p, stored_in_batches, &found);
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (found[i] != 0) plan.present[i] = true;
    }
  } else if (plan.missing > 0) {
    BatchOptions with_columns = batched ? *batch : BatchOptions{};
    with_columns.columns = columns;
    std::unique_ptr<RowStore> store =
        batched ? OpenBatchedStore(conn, kNewTable, with_columns, stored_in_batches)
                : OpenPerRowStore(conn, limiter, columns);
    for (const IdSpan& span : plan.spans) {
      db::Recordset source;
      source.Open(std::string("SELECT ") + CopiedColumnsList(columns) + " FROM " + kCurrentTable +
                      " WHERE " + kNoteID + " BETWEEN " + std::to_string(span.low) + " AND " +
                      std::to_string(span.high),
                  conn, db::adOpenDynamic, db::adLockReadOnly);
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
          report.Status("Processed " + std::to_string(lCount) + " notes...");
        }
      }
      source.Close();
    }
    store->Close();
    if (kept) {
      for (const std::string& s : kept->copy_end) conn.Execute(s, db::adExecuteNoRecords);
    }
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
  const std::optional<std::int64_t> held = CountRows(conn, kNewTable);
  if (held != static_cast<std::int64_t>(plan.ids.size())) {
    throw db::Error(kNotesChanged,
                    "new_notes holds " + (held ? std::to_string(*held) : std::string("?")) +
                        " rows where notes holds " + std::to_string(plan.ids.size()) +
                        ": another session stored rows in new_notes during the resume. "
                        "Nothing was swapped; check tells what new_notes holds.");
  }
  return stored;
}

// After a plain convert: whether old_notes, the table as the applications
// left it, holds another number of rows than the converted notes, said on
// `report` with both counts. Unknown counts tell nothing.
bool NotesChangedDuringCopy(db::Connection& conn, Reporter& report) {
  const std::optional<std::int64_t> old_rows = CountRows(conn, kOldTable);
  const std::optional<std::int64_t> new_rows = CountRows(conn, kCurrentTable);
  if (!old_rows || !new_rows || *old_rows == *new_rows) return false;
  report.Note(
      "convert: notes changed during the copy: old_notes, the table as the applications "
      "left it, holds " +
      std::to_string(*old_rows) + " rows and the converted notes " + std::to_string(*new_rows) +
      ". The rows written meanwhile are in old_notes only: verify names them. Stop "
      "the applications that write to notes during a convert, or convert with "
      "--online, which carries their writes.");
  return true;
}

// A table swap cut short, finished from `step` (qeldb_table_swap.h) with the
// service's texts and result.
int FinishSwapFrom(db::Connection& conn, Reporter& report, int step) {
  report.Status("Starting Conversion");
  const std::int32_t result = SwapTablesAndIndex(conn, report.window_system(), step);
  report.Status("Completed Conversion (" + std::to_string(result) + ")");
  report.live().Close();
  report.Result(kCompletedConversion + std::to_string(result));
  return result == kResultOfFailedConversion ? kExitFailed : kExitOk;
}

// What a resume finds, and so does: a copy to take up (kCopy), a table swap
// cut short to finish from `step`, nothing to resume (a plain convert, with a
// note in `text` or none), a refusal (its reason in `text`), or a failure to
// read (the error in `text`). Nothing is changed.
struct ResumeStart {
  enum class Kind { kCopy, kFinishSwap, kPlainConvert, kRefused, kFailed };
  Kind kind = Kind::kCopy;
  int step = 0;
  std::string text;
};

ResumeStart WhatTheResumeFinds(db::Connection& conn) {
  using Kind = ResumeStart::Kind;
  // The copy of an online run is taken up by convert --online --resume only:
  // its changes since the copy began are still to be replayed.
  CaptureState capture = CaptureState::kNone;
  try {
    capture = FindCapture(conn).state;
  } catch (const db::Error&) {
    // The catalog unread: the reading that follows says why.
  }
  if (capture == CaptureState::kWhole || capture == CaptureState::kPartial) {
    return {Kind::kRefused, 0,
            std::string("new_notes is the copy of an online run (its change table ") +
                kChangeTable +
                " is there), which lacks the changes made since: convert --online --resume "
                "goes on with it."};
  }
  constexpr int kAbsent = -1;
  int notes_type = kAbsent, new_type = kAbsent, old_type = kAbsent;
  bool readable = true;
  try {
    notes_type = NoteTextType(conn, kCurrentTable).value_or(kAbsent);
    new_type = NoteTextType(conn, kNewTable).value_or(kAbsent);
    old_type = NoteTextType(conn, kOldTable).value_or(kAbsent);
  } catch (const db::Error&) {
    readable = false;  // the convert that follows says why
  }
  const bool unconverted = notes_type != kAbsent && notes_type != db::adLongVarWChar;
  const bool original_kept = old_type != kAbsent && old_type != db::adLongVarWChar;
  // Cut short between the two renames: old_notes is the original, new_notes
  // the whole copy; the swap goes on from its second rename.
  if (readable && notes_type == kAbsent && new_type == db::adLongVarWChar && original_kept) {
    std::int64_t missing = -1;
    try {
      missing = Plan(conn, kOldTable).missing;
    } catch (const CannotResume& c) {
      return {Kind::kRefused, 0, c.reason};
    } catch (const db::Error& e) {
      return {Kind::kFailed, 0, e.Description()};
    }
    if (missing != 0) {
      return {Kind::kRefused, 0,
              "notes is missing and new_notes lacks " + std::to_string(missing) +
                  " rows of old_notes: rename old_notes back to notes, then run convert "
                  "--resume."};
    }
    return {Kind::kFinishSwap, kRenameNewStep, {}};
  }
  // Cut short during the indexes: notes is the converted copy and old_notes
  // the original; the swap goes on from the first index that is missing.
  if (readable && notes_type == db::adLongVarWChar && original_kept) {
    std::string why_not;
    const std::optional<std::vector<std::string>> names = IndexNames(conn, kCurrentTable, why_not);
    const char* const indexed[] = {kNoteID, kClassID, kTimeStamp};
    for (int i = 0; names && i < 3; ++i) {
      if (!HasIndex(*names, indexed[i])) return {Kind::kFinishSwap, kFirstIndexStep + i, {}};
    }
  }
  if (!readable || !unconverted || new_type == kAbsent) {
    return {Kind::kPlainConvert, 0,
            readable && unconverted
                ? "convert --resume: there is no new_notes to resume; converting from the start."
                : ""};
  }
  if (new_type != db::adLongVarWChar) {
    return {Kind::kRefused, 0,
            "new_notes is not a copy that convert began: its NoteText is " + TypeName(new_type) +
                ", not NTEXT."};
  }
  if (old_type != kAbsent) {
    return {Kind::kRefused, 0,
            "old_notes exists: the table swap after the copy would stop at its first rename. "
            "Rename old_notes (or drop it) first."};
  }
  return {};
}

// TakeRunLock for a run of `command` ("convert --online"): true when the run
// may go on; otherwise the refusal (or the failure to ask) is noted, after
// the live display is closed, and the run must end with kExitFailed.
bool MayRun(db::Connection& conn, RunKind kind, const std::string& command, Reporter& report) {
  std::optional<std::string> refusal;
  try {
    refusal = TakeRunLock(conn, kind);
  } catch (const db::Error& e) {
    refusal = "the lock of one run at a time could not be taken (" + std::to_string(e.Number()) +
              ": " + e.Description() + "). Nothing was changed.";
  }
  if (!refusal) return true;
  report.live().Close();
  report.Note(command + ": " + *refusal);
  return false;
}

// The type NoteText becomes.
TextType TextTypeOf(const ConvertOptions& options) {
  return options.nvarchar_max ? TextType::kNVarCharMax : TextType::kNText;
}

// convert --keep-schema: the definition of an unconverted notes in `kept`
// (none for a notes that is missing or converted, which the run then deals
// with as without the option), with the names the converted table's
// objects take told. False, once the refusal is told, when notes has what
// the run cannot carry and --leave-behind does not name it, or when the
// catalog cannot be read.
bool KeepsSchemaIfAsked(db::Connection& conn, const ConvertOptions& options, Reporter& report,
                        const std::string& command, std::optional<KeptSchema>& kept) {
  if (!options.keep_schema) return true;
  std::string refusal;
  try {
    const std::optional<int> type = NoteTextType(conn, kCurrentTable);
    if (!type || *type == db::adLongVarWChar) return true;
    kept = ReadKeptSchema(conn, TextTypeOf(options));
    for (const LeftBehind& l : kept->cannot_carry) {
      if (std::find(options.leave_behind.begin(), options.leave_behind.end(), l.kind) ==
          options.leave_behind.end()) {
        refusal += l.message + " (" + l.kind + ") ";
      }
    }
    if (!refusal.empty()) {
      refusal += "convert --keep-schema --leave-behind KIND,... goes on without what it names.";
    }
  } catch (const db::Error& e) {
    refusal = "the definition of notes could not be read (" + std::to_string(e.Number()) + ": " +
              e.Description() + ").";
  }
  if (!refusal.empty()) {
    report.live().Close();
    report.Note(command + " --keep-schema: " + refusal + " Nothing was changed.");
    return false;
  }
  for (const std::string& line : RenamedLines(*kept)) report.Note(command + ": " + line);
  return true;
}

// The pauses, throttles and control socket of a run that was given them
// (none: nullptr); a refusal is said, before anything is created, and sets
// `refused`.
std::unique_ptr<Steering> Steer(const std::string& connection_string, db::Connection& conn,
                                const SteeringOptions& options, const SteeredRun& run,
                                Reporter& report, const std::string& command, bool& refused) {
  refused = false;
  if (!options.Any()) return nullptr;
  std::string why;
  std::unique_ptr<Steering> steering =
      StartSteering(connection_string, conn, options, run, report, why);
  if (!steering) {
    refused = true;
    report.live().Close();
    report.Note(command + ": " + why + " Nothing was changed.");
  }
  return steering;
}

}  // namespace

int Convert(const std::string& connection_string, Reporter& report, bool quiet,
            const ConvertOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  WindowSystem& window_system = report.window_system();
  auto counter = std::make_shared<StoreCounter>();
  LiveDisplay& live = report.live();

  db::ErrInfo Err;
  int status = kExitOk;
  std::unique_ptr<db::Connection> oConnection =
      OpenForRun(connection_string, counter, report, RunKind::kConvert, "convert", status);
  if (!oConnection) return status;
  // The engine's own copy: with batches, sessions, or a new_notes of
  // another shape.
  const bool batched = options.OwnCopy();
  bool refused = false;
  const std::unique_ptr<Steering> steering =
      Steer(connection_string, *oConnection, options.steering,
            {batched, false, options.max_rate, JobsOnSessions(*oConnection, options)}, report,
            "convert", refused);
  if (refused) return kExitFailed;
  RunControl* control = steering ? &steering->control() : nullptr;
  std::int64_t stored_in_batches = 0;  // rows of the batches stored so far
  CopyFigures figures;                 // convert --stats with --jobs
  std::optional<KeptSchema> kept;
  if (!KeepsSchemaIfAsked(*oConnection, options, report, "convert", kept)) return kExitFailed;
  // A server that does not act on a cancel: the run ends there, with the
  // state of the database as far as it is known.
  std::optional<EndOfUnansweredCancel> end_of_cancel;
  end_of_cancel.emplace([&](int sig, bool creating) {
    live.Close();
    report.LastNote(
        creating ? "Stopped by " + StopSignalName(sig) +
                       " while the creation of new_notes waited on a lock of another session: "
                       "the server may still create new_notes when that lock is let go. Drop "
                       "new_notes (DROP TABLE new_notes) if it is there before the next run."
                 : InterruptedNote(sig, batched ? stored_in_batches : counter->stored,
                                   counter->table_created || counter->target_requested) +
                       (counter->target_requested
                            ? " The run ended when the server did not answer after the stop (a "
                              "stalled link, or a statement waiting on a lock of another "
                              "session); a row being stored then may be in new_notes too."
                            : ""));
    _exit(kExitStoppedBySignal + sig);
  });
  // What the new notes will not have, said before anything changes.
  // (Unless a stop came meanwhile: the run then changes nothing.)
  for (const LeftBehind& l : kept ? kept->cannot_carry : WhatStaysBehind(*oConnection))
    if (!InterruptRequested()) report.Box(l.message, kMsgBoxExclamation);
  // The rows to copy, counted once (a phase the live line shows) for the
  // live line and the control.
  if (live.enabled()) report.WatchPhases(*oConnection, false);
  std::optional<std::int64_t> total;
  if (live.enabled() || control != nullptr) {
    total = CountRows(*oConnection, qeldbGlobal::kCurrentTable);
  }
  if (live.enabled()) report.SetTotal(total);

  std::optional<RateLimiter> limiter;
  if (options.max_rate > 0) {
    limiter.emplace(static_cast<double>(options.max_rate));
    report.SetRateCap(options.max_rate);
  }
  if (control != nullptr) {
    control->SetPhase("copy");
    control->SetTotal(total);
    if (!batched) ControlRowsStored(*oConnection, *control, limiter ? &*limiter : nullptr);
  } else if (limiter && !batched) {
    LimitRowsStored(*oConnection, *limiter);
  }

  qeldbNotesSupport service(window_system);
  service.OnStatus([&](const std::string& text) { report.Status(text); });
  std::int32_t result = 0;
  int interrupted = 0;
  Err.Run([&] {
    try {
      const auto status_text = [&](const std::string& text) { report.Status(text); };
      if (JobsOnSessions(*oConnection, options)) {
        ParallelOptions jobs = JobsOptions(*oConnection, report, options, &figures);
        if (kept) KeepOnSessions(jobs, *kept);
        // The sessions' connections store the rows: the copy has begun.
        jobs.began = [&counter] { counter->target_requested = true; };
        result =
            RunParallelConversion(*oConnection, connection_string, window_system, status_text, jobs,
                                  stored_in_batches, kept ? &*kept : nullptr, TextTypeOf(options));
      } else if (batched) {
        BatchOptions batch;
        batch.rows = options.batch_size;
        batch.limiter = limiter ? &*limiter : nullptr;
        std::optional<BatchSizer> sizer;
        if (options.batch_size == kAutoBatchSize || (options.jobs > 0 && options.batch_size <= 1)) {
          batch.sizer = &sizer.emplace();  // auto, or --jobs
        }
        // --jobs on the embedded engine: notes read by one statement.
        CopyRows scan;
        if (options.jobs > 0) {
          scan = [](db::Connection& c, db::Recordset&, const BatchOptions& b, std::int64_t& n) {
            ScanCopy(c, b, n);
          };
        }
        batch.control = control;
        result =
            RunBatchedConversion(*oConnection, window_system, status_text, batch, stored_in_batches,
                                 scan, kept ? &*kept : nullptr, TextTypeOf(options));
      } else {
        result = service.ConvertRecordsetToText(*oConnection);
      }
    } catch (const Interrupted& e) {
      interrupted = e.signal();
    }
  });
  end_of_cancel.reset();
  live.Close();
  // A batched copy counts the rows of the batches it stored; a row kept for
  // a batch that was not stored is not in new_notes.
  const std::int64_t stored = batched ? stored_in_batches : counter->stored;
  if (interrupted != 0) {
    // Stopped before the table creation returned nothing was created; from
    // then on, the table exists.
    report.LastNote(
        InterruptedNote(interrupted, stored, counter->table_created || counter->target_requested));
    return kExitStoppedBySignal + interrupted;
  }
  if (Err.Number() != 0) {
    window_system.MsgBox(kConversionFailed + Err.Description(), kMsgBoxExclamation);
    result = kResultOfFailedConversion;
    if (batched && counter->target_requested) {
      report.Note("new_notes holds " + std::to_string(stored) +
                  " rows, each batch stored whole; the batch in which the copy failed was "
                  "not stored.");
    }
  }
  report.Result(kCompletedConversion + std::to_string(result));
  if (result == kAlreadyText && Err.Number() == 0) {
    report.Note(std::string("NoteText of notes is already text (NTEXT): nothing was changed."));
  } else if (!quiet && counter->target_requested && Err.Number() == 0) {
    report.Note(Summary(stored, std::chrono::steady_clock::now() - start));
    if (options.stats) {
      report.Note(StatsText(
          figures, stored,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
    }
  }
  // A copy row by row does not see every write of another session (a
  // batched one counts before its swap): the counts after the swap tell.
  const bool changed = !batched && result == 0 && Err.Number() == 0 && counter->target_requested &&
                       NotesChangedDuringCopy(*oConnection, report);
  oConnection.reset();
  if (InterruptRequested()) {
    const std::string name = StopSignalName(StopSignal());
    report.LastNote(counter->target_requested
                        ? name + " came after the copy; the table swap was let finish."
                        : name + " came too late to stop the run; it went to its end.");
  }
  if (changed) return kExitNotesChanged;
  return result == kResultOfFailedConversion ? kExitFailed : kExitOk;
}

int Resume(const std::string& connection_string, Reporter& report, bool quiet,
           const ConvertOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  WindowSystem& window_system = report.window_system();
  auto counter = std::make_shared<StoreCounter>();
  LiveDisplay& live = report.live();

  db::ErrInfo Err;
  int status = kExitOk;
  std::unique_ptr<db::Connection> oConnection =
      OpenForRun(connection_string, counter, report, RunKind::kResume, "convert --resume", status);
  if (!oConnection) return status;
  // The resume's own copy: with batches (of a size or sized by the run) or
  // sessions.
  const bool batched =
      options.batch_size > 1 || options.batch_size == kAutoBatchSize || options.jobs > 0;
  bool refused = false;
  std::unique_ptr<Steering> steering =
      Steer(connection_string, *oConnection, options.steering,
            {batched, false, options.max_rate, JobsOnSessions(*oConnection, options)}, report,
            "convert --resume", refused);
  if (refused) return kExitFailed;
  RunControl* control = steering ? &steering->control() : nullptr;

  // A server that does not act on a cancel: the run ends there. The resume
  // itself stores nothing before its plan is made, and a row is never
  // cancelled, so new_notes holds whole rows whichever call was waiting (a
  // batch not yet committed is rolled back by the server when the program
  // ends).
  std::optional<EndOfUnansweredCancel> end_of_cancel;
  end_of_cancel.emplace([&report](int sig, bool) {
    report.live().Close();
    report.LastNote("Stopped by " + StopSignalName(sig) +
                    " when the server did not answer (a stalled link, or a statement waiting on a "
                    "lock of another session); notes is "
                    "unchanged. convert --resume continues the copy.");
    _exit(kExitStoppedBySignal + sig);
  });
  auto refuse = [&](const std::string& reason) {
    live.Close();
    report.Note("convert --resume: " + reason + " Nothing was changed.");
    return kExitFailed;
  };
  const ResumeStart found = WhatTheResumeFinds(*oConnection);
  switch (found.kind) {
    case ResumeStart::Kind::kRefused:
      return refuse(found.text);
    case ResumeStart::Kind::kFailed:
      live.Close();
      window_system.MsgBox(kConversionFailed + found.text, kMsgBoxExclamation);
      return kExitFailed;
    case ResumeStart::Kind::kFinishSwap:
      return FinishSwapFrom(*oConnection, report, found.step);
    case ResumeStart::Kind::kPlainConvert:
      steering.reset();
      oConnection.reset();
      live.Close();
      if (!found.text.empty()) report.Note(found.text);
      return Convert(connection_string, report, quiet, options);
    case ResumeStart::Kind::kCopy:
      break;
  }
  std::optional<KeptSchema> kept;
  if (!KeepsSchemaIfAsked(*oConnection, options, report, "convert --resume", kept)) {
    return kExitFailed;
  }
  if (const std::string mismatch = ShapeMismatch(*oConnection, kept ? &*kept : nullptr);
      !mismatch.empty()) {
    return refuse(mismatch);
  }

  // What the new notes will not have was told by the convert that began the
  // copy (and check tells it); on a server it takes a second of catalog
  // queries, which a resume does not spend again.
  report.WatchPhases(*oConnection, true);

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
  report.SetTotal(static_cast<std::int64_t>(plan.ids.size()));
  report.SetCopiedBefore(plan.present_count);
  if (control != nullptr) {
    control->SetPhase("copy");
    control->SetTotal(static_cast<std::int64_t>(plan.ids.size()), plan.present_count);
  }

  // The copy of the missing rows, each stored once.
  std::int64_t stored = 0;
  const std::int64_t before = plan.present_count;
  std::int64_t stored_in_batches = 0;  // rows of the batches stored so far
  CopyFigures figures;                 // convert --stats with --jobs
  // The rows that new_notes gained: with batches, only whole batches stored.
  const auto gained = [&] { return batched ? stored_in_batches : counter->stored; };
  std::optional<RateLimiter> limiter;
  if (options.max_rate > 0) {
    limiter.emplace(static_cast<double>(options.max_rate));
    report.SetRateCap(options.max_rate);
  }
  BatchOptions batch;
  batch.rows = options.batch_size;
  batch.limiter = limiter ? &*limiter : nullptr;
  std::optional<BatchSizer> sizer;
  if (options.batch_size == kAutoBatchSize || (options.jobs > 0 && options.batch_size <= 1)) {
    batch.sizer = &sizer.emplace();  // auto, or --jobs
  }
  std::optional<ParallelOptions> parallel;
  if (JobsOnSessions(*oConnection, options)) {
    parallel = JobsOptions(*oConnection, report, options, &figures);
    if (kept) KeepOnSessions(*parallel, *kept);
  }
  batch.control = control;
  // Row by row, each row waits in the control (and for the limiter there).
  if (control != nullptr && !batched) {
    ControlRowsStored(*oConnection, *control, limiter ? &*limiter : nullptr);
  }
  // The texts of a run without batches, for every multiple of 250 passed
  // once the batch that passed it is stored.
  std::int64_t reported = before;
  batch.on_stored = [&](std::int64_t now) {
    const std::int64_t held = before + now;
    for (std::int64_t n =
             (reported / qeldbNotesSupport::kProgressEvery + 1) * qeldbNotesSupport::kProgressEvery;
         n <= held; n += qeldbNotesSupport::kProgressEvery) {
      report.Status("Processed " + std::to_string(n) + " notes...");
    }
    reported = held;
  };
  std::int32_t result = 0;
  if (!interrupted) {
    report.Status("Starting Conversion");
    Err.Clear();
    Err.Run([&] {
      try {
        stored =
            CopyByPlan(*oConnection, report, plan, batched ? &batch : nullptr,
                       limiter && !control ? &*limiter : nullptr, stored_in_batches,
                       kept ? &*kept : nullptr, parallel ? &*parallel : nullptr, connection_string);
      } catch (const Interrupted& e) {
        interrupted = e.signal();
      }
    });
  }
  live.Close();
  if (interrupted != 0 && !planned) {
    report.LastNote("Stopped by " + StopSignalName(interrupted) + " before anything was changed.");
    return kExitStoppedBySignal + interrupted;
  }
  if (interrupted != 0) {
    const std::int64_t rows = before + gained();
    report.LastNote("Stopped by " + StopSignalName(interrupted) + ": new_notes holds " +
                    std::to_string(rows) +
                    " rows and notes is unchanged. convert --resume continues the copy.");
    return kExitStoppedBySignal + interrupted;
  }
  if (Err.Number() != 0) {
    window_system.MsgBox(kConversionFailed + Err.Description(), kMsgBoxExclamation);
    report.Result(kCompletedConversion + std::to_string(kResultOfFailedConversion));
    report.Note("convert --resume: new_notes holds " + std::to_string(before + gained()) +
                (batched ? " rows, each batch stored whole; the batch in which the copy failed "
                           "was not stored. Once"
                         : " rows; once") +
                " the cause is mended, convert --resume continues the copy.");
    return kExitFailed;
  }

  end_of_cancel.reset();  // the swap is never cancelled
  result = kept ? SwapKeepingSchema(*oConnection, window_system, *kept)
                : SwapTablesAndIndex(*oConnection, window_system);
  report.Status("Completed Conversion (" + std::to_string(result) + ")");
  report.Result(kCompletedConversion + std::to_string(result));
  if (!quiet) report.Note(ResumeSummary(stored, before, std::chrono::steady_clock::now() - start));
  if (!quiet && options.stats) {
    report.Note(
        StatsText(figures, stored,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
  }
  oConnection.reset();
  if (InterruptRequested()) {
    report.Note(StopSignalName(StopSignal()) +
                " came after the copy; the table swap was let finish.");
  }
  return result == kResultOfFailedConversion ? kExitFailed : kExitOk;
}

namespace {

// convert --online, phase by phase: what the tables hold at the start, the
// rows the copy must take, the capture, the copy, the catch-up, the
// cut-over, and what is said at the end. Each phase throws Interrupted at a
// stop and db::Error at a failure; Online catches them.
class OnlineRun {
 public:
  OnlineRun(db::Connection& conn, Reporter& report, const OnlineOptions& options,
            const StoreCounter& counter, const std::string& connection_string)
      : conn_(conn),
        connection_string_(connection_string),
        report_(report),
        options_(options),
        counter_(counter),
        sql_(StatementsFor(EngineOf(conn))) {}

  enum class Start { kBegin, kTakeUp, kPlainConvert, kRefused };

  // The capture found (whole, partial, someone else's table, none) and the
  // three tables: an online run to take up, one to begin, a notes that a
  // plain convert deals with (already converted, missing), or a refusal.
  Start Examine();
  // Whether new_notes would take every row of notes (a NoteID that names
  // each row, values its columns take) and the change table can be made
  // (the type of its NoteID known); else a refusal, before anything is
  // created.
  bool RowsFitNewNotes();
  // What the new notes will not have, said before anything changes, as a
  // plain convert says it.
  // --keep-schema: the definition of notes read, or the refusal told
  // (false); and a copy to take up that has the shape asked for.
  bool KeepsSchemaIfAsked();
  bool CopyHasTheShapeAsked();
  void TellWhatStaysBehind();
  void SetUpCapture();
  void CopyMissingRows();
  // Passes until one leaves little, or no fewer than the one before.
  void CatchUp();
  // The cut-over, tried up to its attempts, held off while the postpone
  // file exists, the catch-up going on between.
  void CutOverWhenAllowed();

  // The run's end as it is told: a refusal, a failure, a stop, the cut-over
  // not made, or the conversion done.
  int Refused();
  int Failed(const db::Error& e);
  int Stopped(int sig);
  int Outcome(bool quiet, Clock::time_point start);

  // Pauses and steering (pause.h), when the run was given them.
  void Steer(RunControl* control) { control_ = control; }

 private:
  void Show(const std::string& before);

  db::Connection& conn_;
  const std::string& connection_string_;  // for the sessions of --jobs
  Reporter& report_;
  const OnlineOptions& options_;
  const StoreCounter& counter_;
  const OnlineStatements& sql_;
  std::string refusal_;
  std::optional<std::string> note_id_type_;  // of the change table, once known
  bool capturing_ = false;                   // the capture was there, or was created
  std::optional<LockPacer> pacer_;
  std::optional<RateLimiter> limiter_;
  OnlinePace pace_;
  std::optional<BatchSizer> sizer_;
  CopyFigures figures_;
  Tally tally_;
  bool odd_told_ = false;
  std::int64_t stored_ = 0, replayed_ = 0;
  Clock::duration held_{};
  bool done_ = false;
  std::optional<Counts> not_whole_;
  std::string not_whole_faults_;
  std::optional<KeptSchema> kept_;
  RunControl* control_ = nullptr;
};

// The options of the run as a plain convert takes them.
ConvertOptions AsConvert(const OnlineOptions& o) {
  ConvertOptions c;
  c.keep_schema = o.keep_schema;
  c.leave_behind = o.leave_behind;
  c.nvarchar_max = o.nvarchar_max;
  return c;
}

bool OnlineRun::KeepsSchemaIfAsked() {
  return engine::KeepsSchemaIfAsked(conn_, AsConvert(options_), report_, "convert --online", kept_);
}

bool OnlineRun::CopyHasTheShapeAsked() {
  refusal_ = ShapeMismatch(conn_, kept_ ? &*kept_ : nullptr);
  return refusal_.empty();
}

OnlineRun::Start OnlineRun::Examine() {
  const Capture capture = FindCapture(conn_);
  if (capture.state == CaptureState::kForeign) {
    const auto n = static_cast<std::int64_t>(capture.foreign_columns.size());
    refusal_ = std::string("a table named ") + kChangeTable +
               " is there that is not the change table of an online run (its columns: " +
               TextList(capture.foreign_columns, n) +
               "); an online run needs that name: rename that table first.";
    return Start::kRefused;
  }
  if (capture.state == CaptureState::kPartial) {
    std::string missing = capture.change_table ? "" : kChangeTable;
    for (const char* trigger : kChangeTriggers) {
      if (std::find(capture.triggers.begin(), capture.triggers.end(), trigger) ==
          capture.triggers.end()) {
        missing += (missing.empty() ? "" : ", ") + std::string(trigger);
      }
    }
    refusal_ = "the capture of an online run is not whole (missing: " + missing +
               "), so changes made since may not have been recorded: notes is unchanged and "
               "the capture goes on as it is, but the run cannot be taken up. check prints the "
               "statements that take it away; then convert --online starts afresh.";
    return Start::kRefused;
  }
  capturing_ = capture.state == CaptureState::kWhole;
  const bool has_new = TableExists(conn_, kNewTable);
  const bool has_old = TableExists(conn_, kOldTable);
  if (capturing_) {
    if (!options_.resume) {
      refusal_ = "an online run was cut short (its change table " + std::string(kChangeTable) +
                 " is there): convert --online --resume goes on with it.";
      return Start::kRefused;
    }
    if (!has_new) {
      refusal_ =
          "the change table of an online run is there but new_notes is not: take the capture "
          "away by hand (check prints the statements) and start again.";
      return Start::kRefused;
    }
    return Start::kTakeUp;
  }
  // A notes already converted (the cut-over of an earlier run committed),
  // missing or without NoteText: a plain convert says what it does there.
  bool unconverted = false;
  try {
    const std::optional<int> type = NoteTextType(conn_, kCurrentTable);
    unconverted = type && *type != db::adLongVarWChar;
  } catch (const Interrupted&) {
    throw;
  } catch (const db::Error&) {
    unconverted = false;
  }
  if (!unconverted) return Start::kPlainConvert;
  if (has_new) {
    refusal_ =
        "new_notes exists without the capture of an online run: it may lack changes made "
        "since its copy began. Finish it with convert --resume, or drop it (DROP TABLE "
        "new_notes).";
    return Start::kRefused;
  }
  if (has_old) {
    refusal_ =
        "old_notes exists: the cut-over would stop at its first rename. Rename old_notes (or "
        "drop it) first.";
    return Start::kRefused;
  }
  return Start::kBegin;
}

bool OnlineRun::RowsFitNewNotes() {
  const PlainColumnsScan scan = ScanPlainColumns(conn_);
  const std::string faults = NoteIdFaults(scan.note_ids);
  if (!faults.empty()) {
    refusal_ =
        "convert --online needs a NoteID that names each row of notes: never NULL, a whole "
        "number, each value once. In notes, " +
        faults + ".";
    return false;
  }
  if (!scan.refused.empty()) {
    refusal_ =
        "new_notes would not take every row of notes: " + scan.refused + " (check lists them).";
    return false;
  }
  std::string why_not;
  note_id_type_ = sql_.note_id_type(conn_, why_not);
  if (!note_id_type_) {
    refusal_ = "the change table cannot be made: " + why_not + ".";
    return false;
  }
  return true;
}

void OnlineRun::TellWhatStaysBehind() {
  for (const LeftBehind& l : kept_ ? kept_->cannot_carry : WhatStaysBehind(conn_)) {
    if (!InterruptRequested()) report_.Box(l.message, kMsgBoxExclamation);
  }
}

void OnlineRun::SetUpCapture() {
  engine::SetUpCapture(
      conn_, sql_, report_, options_, *note_id_type_, counter_,
      kept_ ? kept_->create : NewNotesStatement(TextTypeOf(AsConvert(options_)), conn_));
  capturing_ = true;
}

void OnlineRun::CopyMissingRows() {
  // Only the embedded engine's write lock, one for the whole database and
  // without a queue, is paced; a server's writers wait in its lock queue
  // and do not meet the inserts into new_notes at all.
  const bool embedded = IsEmbedded(conn_);
  pacer_.emplace(embedded);
  if (options_.max_rate > 0) limiter_.emplace(static_cast<double>(options_.max_rate));
  pace_ = {options_.batch_size > 0 ? options_.batch_size : kOnlineBatchRows,
           limiter_ ? &*limiter_ : nullptr, embedded ? &*pacer_ : nullptr,
           kept_ ? &kept_->copied : nullptr};
  pace_.control = control_;
  // Not given (or auto): the batches sized by their own timings.
  if (options_.batch_size <= 0) pace_.sizer = &sizer_.emplace();
  if (kept_) {
    for (const std::string& s : kept_->copy_begin) conn_.Execute(s, db::adExecuteNoRecords);
  }
  if (control_ != nullptr) control_->SetPhase("copy");
  // The indexes before the rows: the cut-over holds writers for the last
  // changes and the renames only.
  IndexNewNotesAhead(conn_, report_, kept_ ? &*kept_ : nullptr);
  report_.Status("Starting Conversion");
  if (options_.jobs > 0 && !embedded) {
    // --jobs on a server: the copy by that many sessions; the catch-up as
    // without it. (The embedded engine's copy, paced around the writers'
    // lock, stays on the run's own connection.)
    ConvertOptions jobs;
    jobs.jobs = options_.jobs;
    jobs.batch_size = options_.batch_size > 0 ? options_.batch_size : kAutoBatchSize;
    jobs.max_rate = options_.max_rate;
    ParallelOptions parallel = JobsOptions(conn_, report_, jobs, &figures_);
    if (kept_) KeepOnSessions(parallel, *kept_);
    stored_ = CopyMissingInParallel(conn_, connection_string_, report_, parallel);
    return;
  }
  stored_ = CopyMissing(conn_, report_, pace_);
}

void OnlineRun::Show(const std::string& before) {
  // Changes of rows whose NoteID is not a whole number: said once, when
  // notes holds such a row (the entries stay after the row is mended).
  if (tally_.odd > 0 && !odd_told_) {
    odd_told_ = true;
    const std::string faults = NoteIdFaults(ReadNoteIds(conn_, kCurrentTable));
    if (!faults.empty()) {
      report_.Note(
          "convert --online: notes was written with rows that the converted table cannot "
          "hold: in notes, " +
          faults +
          ". The cut-over is not made while notes holds them: give each such row a whole "
          "NoteID of its own, or delete it; the changes are kept and carried then.");
    }
  }
  const std::string counts = std::to_string(tally_.captured) + " changes captured, " +
                             std::to_string(replayed_) + " rows replayed";
  report_.live().Text({before + counts, before + std::to_string(replayed_) + " replayed", before});
}

void OnlineRun::CatchUp() {
  report_.live().Phase("catch-up");
  if (control_ != nullptr) control_->SetPhase("catch-up");
  // A pass that leaves no fewer than the one before (writers change rows as
  // fast as a pass replays them) ends it too: the cut-over replays what is
  // left.
  constexpr std::int64_t kSmall = 100;
  constexpr int kMostPasses = 1000;
  std::int64_t before = -1;
  for (int pass = 0; pass < kMostPasses; ++pass) {
    const std::int64_t n = ReplayPaced(conn_, report_, pace_, tally_);
    replayed_ += n;
    Show("catch-up: ");
    if (n <= kSmall || (before >= 0 && n >= before)) break;
    before = n;
  }
}

void OnlineRun::CutOverWhenAllowed() {
  bool postponed_told = false, warmed = false;
  for (int attempt = 1; attempt <= options_.cut_over_attempts && !done_;) {
    if (InterruptRequested()) throw Interrupted(StopSignal());
    if (FileExists(options_.postpone_file) && !(control_ != nullptr && control_->CutOverAsked())) {
      if (!postponed_told) {
        report_.Note("convert --online: the cut-over waits while " + options_.postpone_file +
                     " exists; the catch-up goes on");
        postponed_told = true;
      }
      if (control_ != nullptr) control_->BeforeBatch();
      replayed_ += ReplayPaced(conn_, report_, pace_, tally_);
      Show("cut-over postponed while " + options_.postpone_file + " exists; ");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    if (control_ != nullptr) {
      // Not while the run is held: the cut-over is its last write.
      control_->SetPhase("cut-over");
      control_->BeforeBatch();
    }
    report_.live().Phase("cut-over, attempt " + std::to_string(attempt));
    if (!warmed) {
      // The changes made meanwhile are replayed before the lock.
      WarmUp(conn_, sql_);
      warmed = true;
      replayed_ += Replay(conn_, &tally_, pace_.columns);
    }
    Counts counts;
    const CutOverEnd end =
        CutOver(conn_, sql_, report_, options_, attempt, held_, counts, kept_ ? &*kept_ : nullptr);
    if (end == CutOverEnd::kNotWhole) {
      not_whole_ = counts;
      not_whole_faults_ = NoteIdFaults(ReadNoteIds(conn_, kCurrentTable));
      return;
    }
    done_ = end == CutOverEnd::kDone;
    if (!done_) {
      report_.live().Phase("catch-up");
      replayed_ += ReplayPaced(conn_, report_, pace_, tally_);
      Show("catch-up: ");
      ++attempt;
    }
  }
}

int OnlineRun::Refused() {
  report_.live().Close();
  report_.Note("convert --online: " + refusal_ + " Nothing was changed.");
  return kExitFailed;
}

int OnlineRun::Failed(const db::Error& e) {
  // A failure that a stop caused (a read of the catalog cut short, which
  // reports itself as unread) is the stop.
  if (InterruptRequested()) return Stopped(StopSignal());
  report_.live().Close();
  report_.window_system().MsgBox(kConversionFailed + e.Description(), kMsgBoxExclamation);
  report_.Result(kCompletedConversion + std::to_string(kResultOfFailedConversion));
  if (capturing_) report_.Note("convert --online: " + LeftAfterFailure(conn_));
  return kExitFailed;
}

int OnlineRun::Stopped(int sig) {
  report_.live().Close();
  report_.LastNote("Stopped by " + StopSignalName(sig) +
                   (capturing_ ? ": notes is unchanged and the capture goes on. convert "
                                 "--online --resume goes on."
                               : " before anything was changed."));
  return kExitStoppedBySignal + sig;
}

int OnlineRun::Outcome(bool quiet, Clock::time_point start) {
  report_.live().Close();
  if (not_whole_) {
    report_.Result(kCompletedConversion + std::to_string(kResultOfFailedConversion));
    report_.Note(
        "convert --online: the cut-over was not made: with the last changes replayed, notes "
        "holds " +
        std::to_string(not_whole_->notes) + " rows and new_notes " +
        std::to_string(not_whole_->new_notes) +
        (not_whole_faults_.empty() ? std::string() : "; in notes, " + not_whole_faults_) +
        ". The converted table holds only rows whose NoteID is a whole number. notes is "
        "unchanged and the capture goes on, keeping every change: mend those rows (give each "
        "a whole NoteID of its own, or delete it), then convert --online --resume carries "
        "them.");
    return kExitFailed;
  }
  if (!done_) {
    report_.Result(kCompletedConversion + std::to_string(kResultOfFailedConversion));
    report_.Note("convert --online: the cut-over did not get the write lock in " +
                 std::to_string(options_.cut_over_attempts) +
                 " attempts; notes is unchanged and the capture goes on. convert --online "
                 "--resume tries again.");
    return kExitFailed;
  }
  report_.Status("Completed Conversion (0)");
  report_.Result(kCompletedConversion + std::string("0"));
  if (InterruptRequested()) {
    report_.Note(StopSignalName(StopSignal()) +
                 " came during the cut-over; the cut-over was let finish: notes is converted.");
  }
  if (!quiet) {
    report_.Note("convert --online: " + std::to_string(stored_) + " rows copied and " +
                 std::to_string(replayed_) + " changed rows replayed in " +
                 DurationText(std::chrono::duration<double>(Clock::now() - start).count()) +
                 "; writers held at the cut-over for " + SecondsText(held_));
    if (options_.stats) {
      report_.Note(StatsText(figures_, stored_,
                             std::chrono::duration<double>(Clock::now() - start).count()));
    }
  }
  return kExitOk;
}

}  // namespace

int Online(const std::string& connection_string, Reporter& report, bool quiet,
           const OnlineOptions& options) {
  const auto start = Clock::now();
  auto counter = std::make_shared<StoreCounter>();
  int status = kExitOk;
  std::unique_ptr<db::Connection> conn = OpenForRun(
      connection_string, counter, report,
      options.resume ? RunKind::kOnlineResume : RunKind::kOnline, "convert --online", status);
  if (!conn) return status;
  bool refused = false;
  std::unique_ptr<Steering> steering =
      Steer(connection_string, *conn, options.steering,
            {true, true, options.max_rate, options.jobs > 0 && !IsEmbedded(*conn)}, report,
            "convert --online", refused);
  if (refused) return kExitFailed;
  EndOfUnansweredCancel end_of_cancel([&report](int sig, bool) {
    report.live().Close();
    report.LastNote("Stopped by " + StopSignalName(sig) +
                    " when the server did not answer (a stalled link, or a statement waiting on a "
                    "lock of another session); notes is "
                    "unchanged. convert --online --resume goes on.");
    _exit(kExitStoppedBySignal + sig);
  });

  OnlineRun run(*conn, report, options, *counter, connection_string);
  if (steering) run.Steer(&steering->control());
  try {
    switch (run.Examine()) {
      case OnlineRun::Start::kRefused:
        return run.Refused();
      case OnlineRun::Start::kPlainConvert:
        steering.reset();
        conn.reset();
        report.live().Close();
        return Convert(connection_string, report, quiet, AsConvert(options));
      case OnlineRun::Start::kBegin:
        if (!run.RowsFitNewNotes()) return run.Refused();
        if (!run.KeepsSchemaIfAsked()) return kExitFailed;
        run.TellWhatStaysBehind();
        run.SetUpCapture();
        break;
      case OnlineRun::Start::kTakeUp:
        if (!run.KeepsSchemaIfAsked()) return kExitFailed;
        if (!run.CopyHasTheShapeAsked()) return run.Refused();
        break;
    }
    run.CopyMissingRows();
    run.CatchUp();
    run.CutOverWhenAllowed();
  } catch (const Interrupted& e) {
    return run.Stopped(e.signal());
  } catch (const db::Error& e) {
    return run.Failed(e);
  }
  return run.Outcome(quiet, start);
}

}  // namespace qel::engine
