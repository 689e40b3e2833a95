#include "engine/row_store.h"

#include "conversion/qeldb_global.h"
#include "conversion/qeldb_notes_support.h"

namespace qel::engine {

namespace {

using namespace qeldbGlobal;

class PerRowStore : public RowStore {
 public:
  PerRowStore(db::Connection& conn, RateLimiter* limiter) : limiter_(limiter) {
    target_.Open(kNewTable, conn, db::adOpenDynamic, db::adLockOptimistic, db::adCmdUnspecified);
  }

  void Store(db::Recordset& source) override {
    if (limiter_ != nullptr) limiter_->Wait();
    target_.AddNew();
    for (const char* column : {kNoteID, kClassID, kTimeStamp}) {
      target_.Fields(column).SetValue(source.Fields(column));
    }
    db::Value piece = source.Fields(kNoteText).GetChunk(qeldbNotesSupport::kChunkSize);
    while (!piece.IsNull()) {
      target_.Fields(kNoteText).AppendChunk(piece);
      piece = source.Fields(kNoteText).GetChunk(qeldbNotesSupport::kChunkSize);
    }
    target_.Update();
    if (limiter_ != nullptr) limiter_->Stored(1);
  }

  void Close() override { target_.Close(); }

 private:
  RateLimiter* limiter_;
  db::Recordset target_;
};

}  // namespace

std::unique_ptr<RowStore> OpenPerRowStore(db::Connection& conn, RateLimiter* limiter) {
  return std::make_unique<PerRowStore>(conn, limiter);
}

}  // namespace qel::engine
