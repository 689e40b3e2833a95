/*
 * Copies a source row into new_notes through one open recordset, the NoteText body in pieces of
 * kChunkSize, and stores it with its own Update before the next row is taken.
 */
#include "cli/row_store.h"

#include "conversion/qeldb_global.h"
#include "conversion/qeldb_notes_support.h"

namespace qel::cli {

namespace {

using namespace qeldbGlobal;

class PerRowStore : public RowStore {
 public:
  explicit PerRowStore(db::Connection& conn) {
    target_.Open(kNewTable, conn, db::adOpenDynamic, db::adLockOptimistic, db::adCmdUnspecified);
  }

  void Store(db::Recordset& source) override {
    target_.AddNew();
    for (const char* column : {kNoteID, kClassID, kTimeStamp}) {
      target_.Fields(column).SetValue(source.Fields(column));
    }
    // GetChunk gives Null once the body is used up, so a Null NoteText skips the loop and nothing
    // is appended.
    db::Value piece = source.Fields(kNoteText).GetChunk(qeldbNotesSupport::kChunkSize);
    while (!piece.IsNull()) {
      target_.Fields(kNoteText).AppendChunk(piece);
      piece = source.Fields(kNoteText).GetChunk(qeldbNotesSupport::kChunkSize);
    }
    target_.Update();
  }

  void Close() override { target_.Close(); }

 private:
  db::Recordset target_;
};

}  // namespace

std::unique_ptr<RowStore> OpenPerRowStore(db::Connection& conn) {
  return std::make_unique<PerRowStore>(conn);
}

}  // namespace qel::cli
