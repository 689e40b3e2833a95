/*
 * Writes each source row as its own AddNew and Update on one target recordset, held open from
 * construction until Close. Nothing is buffered between rows, so the inherited empty Flush
 * suffices. CopiedColumnsList, given the same columns, names the fields that Store looks up in the
 * source.
 */
#include "engine/row_store.h"

#include "conversion/qeldb_global.h"
#include "conversion/qeldb_notes_support.h"

namespace qel::engine {

namespace {

using namespace qeldbGlobal;

class PerRowStore : public RowStore {
 public:
  // The column names are copied, but the limiter is only pointed to and must outlive the store.
  PerRowStore(db::Connection& conn, RateLimiter* limiter, const std::vector<std::string>* columns)
      : limiter_(limiter),
        columns_(columns != nullptr ? *columns
                                    : std::vector<std::string>{kNoteID, kClassID, kTimeStamp}) {
    target_.Open(kNewTable, conn, db::adOpenDynamic, db::adLockOptimistic, db::adCmdUnspecified);
  }

  void Store(db::Recordset& source) override {
    if (limiter_ != nullptr) limiter_->Wait();
    target_.AddNew();
    for (const std::string& column : columns_) {
      target_.Fields(column).SetValue(source.Fields(column));
    }
    // When the first piece is already Null, nothing is appended to NoteText.
    db::Value piece = source.Fields(kNoteText).GetChunk(qeldbNotesSupport::kChunkSize);
    while (!piece.IsNull()) {
      target_.Fields(kNoteText).AppendChunk(piece);
      piece = source.Fields(kNoteText).GetChunk(qeldbNotesSupport::kChunkSize);
    }
    target_.Update();
    // Counted after Update, so a row whose Update throws is not reported as stored.
    if (limiter_ != nullptr) limiter_->Stored(1);
  }

  void Close() override { target_.Close(); }

 private:
  RateLimiter* limiter_;
  const std::vector<std::string> columns_;
  db::Recordset target_;
};

}  // namespace

// The columns a copy reads from notes: NoteID, ClassID, Time_stamp and
// NoteText, or `columns` and NoteText.
std::string CopiedColumnsList(const std::vector<std::string>* columns) {
  if (columns == nullptr) {
    return std::string(kNoteID) + ", " + kClassID + ", " + kTimeStamp + ", " + kNoteText;
  }
  std::string list;
  for (const std::string& c : *columns) {
    list += "[";
    // A closing bracket inside a name is doubled: a]b becomes [a]]b].
    for (char ch : c) list += ch == ']' ? std::string("]]") : std::string(1, ch);
    list += "], ";
  }
  // Each name left a trailing comma, so NoteText completes the list; with no names it stands
  // alone.
  return list + kNoteText;
}

std::unique_ptr<RowStore> OpenPerRowStore(db::Connection& conn, RateLimiter* limiter,
                                          const std::vector<std::string>* columns) {
  return std::make_unique<PerRowStore>(conn, limiter, columns);
}

}  // namespace qel::engine
