// convert --batch-size: the conversion with its rows stored a batch at a
// time, each batch in one transaction (on a server, with multi-row INSERTs).
//
// RunBatchedConversion goes through the service's phases with the service's
// statements and texts ("Starting Conversion", "Processed N notes..." for each
// multiple of 250 rows stored, "Completed Conversion (N)", the same message
// boxes and results); only the storing of rows differs. A batch is stored
// whole or not at all: a kill loses at most the batch in flight, never a row
// already stored, and a refused row gives up the rows of its batch, so that
// the rows in new_notes are always whole batches, counted exactly.
//
// Memory: a batch holds at most its rows and about kBatchBytes of note
// bodies; it is stored early once its bodies pass that. A body longer than
// kStreamAbove is not held at all: the rows before it are sent, and it goes
// by itself, in pieces of 8192 bytes as in a run without batches, within the
// same transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/window_system.h"
#include "db/adodb.h"
#include "engine/batch_size.h"
#include "engine/kept_schema.h"
#include "engine/rate_limit.h"
#include "engine/row_store.h"

namespace qel::engine {

class RunControl;

inline constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
inline constexpr std::size_t kStreamAbove = std::size_t{256} << 10;

// Hooks around each batch's transaction (convert --online): Before is
// called before it begins, Begin begins it, After once it ended (committed
// or rolled back),
// and Due tells whether the batch in hand has been open long enough to be
// stored now, however few rows it holds. With a pacer, no batch begins in
// the commit of the one before it.
class BatchPacer {
 public:
  virtual ~BatchPacer() = default;
  virtual void Before() = 0;
  virtual void Begin(db::Connection& conn) { conn.BeginTrans(); }
  virtual void After() = 0;
  virtual bool Due() const = 0;
};

struct BatchOptions {
  std::int64_t rows = 1;            // rows a batch, at least 1
  std::size_t bytes = kBatchBytes;  // bodies a batch holds before it is stored
  RateLimiter* limiter = nullptr;   // --max-rate, when given
  BatchPacer* pacer = nullptr;      // convert --online
  BatchSizer* sizer = nullptr;      // --batch-size auto: the rows a batch, in place of `rows`
  // The columns copied by value besides NoteText (convert --keep-schema:
  // every column of notes); null: NoteID, ClassID and Time_stamp.
  const std::vector<std::string>* columns = nullptr;
  // Pauses and steering (pause.h): waited on before each batch, told each
  // batch stored; its batch size and rate, when changed, win.
  RunControl* control = nullptr;
  // Called after each stored batch with the rows stored so far.
  std::function<void(std::int64_t stored)> on_stored;
};

// The store behind BatchCopy, for a copier that picks the rows itself
// (convert --resume): Store takes in the current row of a source with the
// columns above; a batch is stored once it is full and the next row comes,
// or at Flush and Close. `stored` counts the rows stored, batch by batch, as
// for BatchCopy: a batch that fails is rolled back and not counted, and so is
// the batch in hand when the store is destroyed without Close (the caller
// stopped by an error of its own); a stop (Interrupted) at a row's Update
// stores the batch in hand, that row with it, before it is thrown. Store and
// Flush throw db::Error when a row or its batch is refused.
std::unique_ptr<RowStore> OpenBatchedStore(db::Connection& conn, std::string_view target,
                                           const BatchOptions& options, std::int64_t& stored);

// Copies the rows of `source` (open, from its current row to its end) into
// `target`, whose columns are NoteID, ClassID, Time_stamp and NoteText, a
// batch at a time. `stored` counts the rows stored, batch by batch; it is
// exact when the copy ends with an error (the failing batch is rolled back)
// or is stopped (Interrupted: the batch in hand is stored first). Returns
// the rows stored.
std::int64_t BatchCopy(db::Connection& conn, db::Recordset& source, std::string_view target,
                       const BatchOptions& options, std::int64_t& stored);

// What copies the rows of the open `source` into new_notes with `options`,
// counting them in `stored` as BatchCopy does (convert --jobs gives its own).
using CopyRows = std::function<void(db::Connection& conn, db::Recordset& source,
                                    const BatchOptions& options, std::int64_t& stored)>;

// The conversion of notes with a batched copy: the result as the service's
// (1, 0 or -1); throws as the service does. `stored` as for BatchCopy.
// `copy_rows`, when given, takes the place of BatchCopy. With `kept`
// (convert --keep-schema), new_notes is created with the whole definition of
// notes, every column is copied and the swap keeps the definition
// (kept_schema.h); with `type` NVARCHAR(MAX), the service's new_notes takes
// that type for NoteText.
std::int32_t RunBatchedConversion(db::Connection& conn, WindowSystem& window_system,
                                  const std::function<void(const std::string&)>& status,
                                  const BatchOptions& options, std::int64_t& stored,
                                  const CopyRows& copy_rows = {}, const KeptSchema* kept = nullptr,
                                  TextType type = TextType::kNText);

// The service's CREATE TABLE new_notes with NoteText of `type`, as the
// engine of `conn` takes it.
std::string NewNotesStatement(TextType type, db::Connection& conn);

}  // namespace qel::engine
