// Where a copier of the headless program stores the rows it reads: the
// current row of a source recordset (NoteID, ClassID, Time_stamp by value,
// NoteText in pieces of the conversion's size) goes into new_notes. The
// per-row store does what the conversion service does for each row: AddNew,
// the three values, GetChunk and AppendChunk until the piece is Null, Update.
// The batched store of batch_copy.h (OpenBatchedStore) keeps several rows
// per request behind the same interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/adodb.h"
#include "engine/rate_limit.h"

namespace qel::engine {

class RowStore {
 public:
  virtual ~RowStore() = default;
  // Stores (or takes in for storing) the current row of `source`; throws
  // db::Error when the row is refused.
  virtual void Store(db::Recordset& source) = 0;
  // Stores whatever was taken in and not yet stored.
  virtual void Flush() {}
  // Flushes, then closes what the store opened.
  virtual void Close() = 0;
};

// One row per Update, through a recordset opened on new_notes as the service
// opens its target; with `limiter` (--max-rate), each row waits for it first.
// The columns a copy reads from notes: NoteID, ClassID, Time_stamp and
// NoteText, or `columns` (bracketed) and NoteText.
std::string CopiedColumnsList(const std::vector<std::string>* columns);

// `columns`: those copied by value besides NoteText (null: NoteID, ClassID
// and Time_stamp).
std::unique_ptr<RowStore> OpenPerRowStore(db::Connection& conn, RateLimiter* limiter = nullptr,
                                          const std::vector<std::string>* columns = nullptr);

}  // namespace qel::engine
