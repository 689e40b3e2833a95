// convert --jobs N: the copy split into NoteID ranges that N sessions copy
// at once, each with a connection of its own for storing and one for
// reading ahead (read_ahead.h), each batch in a transaction of its session,
// stored whole or not at all as without --jobs.
//
// The rows to copy are those a plan (resume_plan.h) marks missing; they are
// split by count into N ranges of consecutive NoteIDs, each read by at most
// kResumeSpans SELECTs of its NoteID spans. A session that fails (a refused
// row) ends the others at their next row: each gives up only its batch in
// hand, so new_notes holds whole batches, counted exactly; a stop signal
// ends each session as a stop ends a batched copy (the batch in hand is
// stored first). The plan of a resume finds whatever any session left
// missing.
//
// The embedded engine has one writer at a time, and a reader beside it made
// the copy slower: there the migrator uses ScanCopy (one statement reads
// notes while the run's own connection stores) for a convert, a batched
// copy for a resume.
//
// Memory: each session holds its batch in hand (applier.h) and its read-ahead
// queue, at most kAheadRows rows and kAheadBytes bytes of values (a longer
// single row alone, whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "conversion/window_system.h"
#include "db/adodb.h"
#include "engine/applier.h"
#include "engine/reporter.h"
#include "engine/resume_plan.h"
#include "engine/run_options.h"

namespace qel::engine {

inline constexpr std::size_t kAheadBytes = std::size_t{2} << 20;
inline constexpr std::size_t kAheadRows = 2000;
inline constexpr int kMostJobs = 64;

// Where the time of a copy went, summed over its sessions (seconds).
struct CopyFigures {
  int sessions = 0;
  double wall = 0;                   // the copy, from the first session's start to the last's end
  double reading = 0;                // the readers' fetches
  double reader_waited = 0;          // readers waiting for room in their queues
  double store_waited = 0;           // stores waiting for a row to be read
  double storing = 0;                // the stores' own time: their sessions' time less their waits
  std::size_t peak_queue_bytes = 0;  // the largest read-ahead queue, in bytes of values
};

struct ParallelOptions {
  int jobs = 1;
  // The columns read from notes and handed to the store, the key first
  // (the NoteID the ranges are made of).
  std::vector<std::string> columns = {"NoteID", "ClassID", "Time_stamp", "NoteText"};
  // rows and bytes a batch (and a sizer); its limiter and pacer are not used:
  // `max_rate` is shared out among the sessions. `on_stored` is called on
  // the calling thread with the rows stored by all sessions.
  BatchOptions batch;
  // Each session sizes its batches itself (batch_size.h), within batch.bytes.
  bool auto_size = false;
  std::int64_t max_rate = 0;
  // A row of notes that the plan does not know: may throw (a resume); by
  // default the row is left out (the counts after the copy tell).
  std::function<void(std::int64_t id)> unknown;
  // Called on the calling thread about ten times a second while the copy
  // runs, with the rows stored by all sessions and the rows to store.
  std::function<void(std::int64_t stored, std::int64_t total)> tick;
  CopyFigures* figures = nullptr;
  // Called on the calling thread before the sessions begin (new_notes is
  // there by then).
  std::function<void()> began;
  // Sent on each session's storing connection before its first row
  // (--keep-schema: identity values kept as they are).
  std::vector<std::string> session_begin;
};

// convert --keep-schema with --jobs: the sessions read and store every
// column of notes, and begin as `kept` says.
void KeepOnSessions(ParallelOptions& options, const KeptSchema& kept);

// Copies the rows that `plan` marks missing from notes into new_notes
// (open on `conn`) through sessions opened on `connection_string`. `stored`
// counts the rows of the batches stored by all sessions, exact when an
// error or a stop ends the copy; the first error of a session (db::Error,
// Interrupted) is thrown once every session ended. `found`, when given,
// gets a 1 at each place of plan.ids that was stored. Returns the rows
// stored.
std::int64_t ParallelCopy(db::Connection& conn, const std::string& connection_string,
                          const ResumePlan& plan, const ParallelOptions& options,
                          std::int64_t& stored, std::vector<std::uint8_t>* found = nullptr);

// The conversion with the copy of ParallelCopy: the service's phases, texts,
// boxes and result as RunBatchedConversion's; notes needs a NoteID that names
// each row (else the run is refused before anything is created).
std::int32_t RunParallelConversion(db::Connection& conn, const std::string& connection_string,
                                   WindowSystem& window_system,
                                   const std::function<void(const std::string&)>& status,
                                   const ParallelOptions& options, std::int64_t& stored,
                                   const KeptSchema* kept = nullptr,
                                   TextType type = TextType::kNText);

// convert --online --jobs N on a server: the rows of notes that new_notes
// lacks, copied as ParallelCopy copies them (rows that notes gains or loses
// meanwhile are the capture's, for the catch-up), with the service's
// "Processed N notes..." texts. Returns the rows stored.
std::int64_t CopyMissingInParallel(db::Connection& conn, const std::string& connection_string,
                                   Reporter& report, ParallelOptions options);

// convert --stats: where the time of a run went, for a copy of `rows` rows
// in a run of `whole` seconds (the copy's own figures when it had them).
std::string StatsText(const CopyFigures& figures, std::int64_t rows, double whole);

// convert --jobs on the embedded engine: the rows of notes read by one
// statement (db::ReadStoredRows: each row's values together, in the
// engine's order) and stored by the batched store on the same connection,
// as `copy_rows` of RunBatchedConversion. Each value goes as a recordset
// of the provider hands it out: a long column's bytes or text as they are
// stored (one piece), a number there refused as the provider's reading of
// it is ("cannot open value of type ...").
void ScanCopy(db::Connection& conn, const BatchOptions& batch, std::int64_t& stored);

// The sessions a copy of `jobs` uses on `conn`'s engine: one on the
// embedded engine, else `jobs`.
int SessionsFor(db::Connection& conn, int jobs);

}  // namespace qel::engine
