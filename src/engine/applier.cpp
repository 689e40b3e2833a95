#include "engine/applier.h"

#include <chrono>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conversion/qeldb_global.h"
#include "conversion/qeldb_notes_support.h"
#include "conversion/qeldb_statements.h"
#include "conversion/qeldb_table_swap.h"
#include "engine/catalog.h"
#include "engine/pause.h"
#include "engine/stop.h"

namespace qel::engine {

namespace {

using namespace qeldbGlobal;

constexpr const char* kPlainColumns[] = {kNoteID, kClassID, kTimeStamp};
constexpr long kChunk = qeldbNotesSupport::kChunkSize;
constexpr std::int64_t kEvery = qeldbNotesSupport::kProgressEvery;

std::size_t PieceBytes(const db::Value& v) {
  if (v.kind() == db::Value::Kind::kBinary) return v.AsBinary().size();
  if (v.kind() == db::Value::Kind::kText) return v.AsText().size();
  return 0;
}

// One row of the source on its way into a batch: the plain values and the
// pieces of the body read so far.
struct Row {
  std::vector<db::Value> values;
  std::vector<db::Value> pieces;
  std::size_t bytes = 0;
  bool whole = false;  // every piece read
};

// The batch machinery of BatchCopy and of a batched resume: rows taken in
// one at a time, stored a batch at a time, each batch in one transaction.
// A full batch is stored when the next row comes (or at Flush), so that the
// commit may begin that row's transaction in the same request.
class BatchedStore : public RowStore {
 public:
  BatchedStore(db::Connection& conn, std::string_view target, const BatchOptions& options,
               std::int64_t& stored)
      : conn_(conn),
        target_(target),
        options_(options),
        stored_(stored),
        columns_(options.columns != nullptr ? *options.columns
                                            : std::vector<std::string>(std::begin(kPlainColumns),
                                                                       std::end(kPlainColumns))) {
    rows_ = options.rows < 1 ? 1 : options.rows;
    if (limiter_ != nullptr) rows_ = limiter_->BatchRows(rows_);
    batch_.Open(target_, conn_, db::adOpenDynamic, db::adLockBatchOptimistic);
  }
  ~BatchedStore() override { Abandon(); }
  BatchedStore(const BatchedStore&) = delete;
  BatchedStore& operator=(const BatchedStore&) = delete;

  void Store(db::Recordset& source) override {
    entered_ = Clock::now();
    Guarded([&] {
      // With no wait between batches, the commit begins this row's
      // transaction in the same request.
      if (full_) {
        Commit(options_.limiter == nullptr && options_.pacer == nullptr &&
               options_.control == nullptr);
      }
      if (!open_) Begin();
      CopyRow(source);
      full_ = in_batch_ >= Rows() || bytes_ >= options_.bytes ||
              (options_.pacer != nullptr && options_.pacer->Due());
    });
    busy_ += Clock::now() - entered_;
  }

  void Flush() override {
    entered_ = Clock::now();
    Guarded([&] {
      if (open_) Commit();
      full_ = false;
    });
  }

  void Close() override {
    Flush();
    if (single_) single_->Close();
    batch_.Close();
  }

 private:
  // A batch that fails, or is left by an error of the caller, is rolled
  // back: the rows in the target are whole batches, counted in `stored_`.
  template <class Call>
  void Guarded(Call&& call) {
    try {
      call();
    } catch (...) {
      Abandon();
      throw;
    }
  }

  void Abandon() noexcept {
    if (!open_) return;
    open_ = false;
    full_ = false;
    try {
      conn_.RollbackTrans();
    } catch (const db::Error&) {
      // The error that ended the batch is the one to tell.
    }
    if (options_.pacer != nullptr) options_.pacer->After();
  }

  void Begin() {
    if (options_.control != nullptr) Steer();
    if (limiter_ != nullptr) limiter_->Wait();
    if (options_.pacer != nullptr) {
      options_.pacer->Before();
      options_.pacer->Begin(conn_);
    } else {
      conn_.BeginTrans();
    }
    open_ = true;
  }

  using Clock = std::chrono::steady_clock;

  // The rows of the batch in hand: the sizer's (within the rate's bound), or
  // the size asked.
  std::int64_t Rows() const {
    if (options_.sizer == nullptr || steered_size_) return rows_;
    const std::int64_t n = options_.sizer->rows();
    return limiter_ != nullptr ? limiter_->BatchRows(n) : n;
  }

  void Commit(bool retaining = false) {
    batch_.UpdateBatch();
    if (retaining) {
      conn_.CommitRetaining();
    } else {
      conn_.CommitTrans();
      open_ = false;
      if (options_.pacer != nullptr) options_.pacer->After();
    }
    full_ = false;
    stored_ += in_batch_;
    if (options_.sizer != nullptr) {
      // The batch's time: its rows taken in, sent and committed.
      const Clock::time_point now = Clock::now();
      options_.sizer->Stored(in_batch_,
                             std::chrono::duration<double>(busy_ + (now - entered_)).count());
      busy_ = {};
      entered_ = now;
    }
    if (limiter_ != nullptr) limiter_->Stored(in_batch_);
    if (options_.control != nullptr) options_.control->Stored(in_batch_);
    in_batch_ = 0;
    bytes_ = 0;
    if (options_.on_stored) options_.on_stored(stored_);
  }

  // Before a batch, with no transaction open: the wait while the run is
  // held, then its batch size and rate as last set.
  void Steer() {
    options_.control->BeforeBatch();
    limiter_ = options_.control->Limiter(options_.limiter);
    const std::int64_t asked = options_.rows < 1 ? 1 : options_.rows;
    rows_ = options_.control->BatchRows(asked);
    // A size set while the run goes (batch-size N) wins over the sizer's.
    steered_size_ = options_.sizer != nullptr && options_.control->BatchRowsSet();
    if (limiter_ != nullptr) rows_ = limiter_->BatchRows(rows_);
  }

  // The row counter stops where the service's does.
  void Count() {
    if (stored_ + in_batch_ >= std::numeric_limits<std::int32_t>::max()) {
      throw db::Error(db::errc::kOverflow, "Overflow");
    }
    ++in_batch_;
  }

  Row Read(db::Recordset& source) const {
    Row row;
    for (const std::string& column : columns_)
      row.values.push_back(source.Fields(column).GetValue());
    for (;;) {
      db::Value piece = source.Fields(kNoteText).GetChunk(kChunk);
      if (piece.IsNull()) {
        row.whole = true;
        break;
      }
      row.bytes += PieceBytes(piece);
      row.pieces.push_back(std::move(piece));
      if (row.bytes > kStreamAbove) break;
    }
    return row;
  }

  void Fill(db::Recordset& rs, const Row& row) const {
    rs.AddNew();
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      rs.Fields(columns_[i]).SetValue(row.values[i]);
    }
    for (const db::Value& piece : row.pieces) rs.Fields(kNoteText).AppendChunk(piece);
  }

  // Update, or a stop asked for after it: the row is kept either way, and a
  // stop stores the batch it ends before it goes on.
  void Update(db::Recordset& rs) {
    try {
      rs.Update();
    } catch (const Interrupted&) {
      Count();
      Commit();
      throw;
    }
    Count();
  }

  void CopyRow(db::Recordset& source) {
    Row row = Read(source);
    if (row.whole) {
      Fill(batch_, row);
      Update(batch_);
      bytes_ += row.bytes;
      return;
    }
    // A long body goes by itself, streamed, after the rows before it.
    batch_.UpdateBatch();
    if (!single_) {
      single_ = std::make_unique<db::Recordset>();
      single_->Open(target_, conn_, db::adOpenDynamic, db::adLockOptimistic);
    }
    Fill(*single_, row);
    row.pieces.clear();
    for (db::Value piece = source.Fields(kNoteText).GetChunk(kChunk); !piece.IsNull();
         piece = source.Fields(kNoteText).GetChunk(kChunk)) {
      single_->Fields(kNoteText).AppendChunk(piece);
    }
    Update(*single_);
    bytes_ += row.bytes;
  }

  db::Connection& conn_;
  std::string target_;
  const BatchOptions options_;
  RateLimiter* limiter_ = options_.limiter;  // of the batch in hand
  bool steered_size_ = false;                // a batch size set through the control
  std::int64_t& stored_;
  const std::vector<std::string> columns_;
  std::int64_t rows_ = 1;
  db::Recordset batch_;
  std::unique_ptr<db::Recordset> single_;
  bool open_ = false;
  bool full_ = false;  // the batch in hand is stored when the next row comes
  std::int64_t in_batch_ = 0;
  std::size_t bytes_ = 0;
  Clock::duration busy_{};       // in Store and Flush since the last commit
  Clock::time_point entered_{};  // the Store or Flush under way began
};

}  // namespace

std::int64_t BatchCopy(db::Connection& conn, db::Recordset& source, std::string_view target,
                       const BatchOptions& options, std::int64_t& stored) {
  const std::int64_t before = stored;
  BatchedStore store(conn, target, options, stored);
  for (; !source.Eof(); source.MoveNext()) store.Store(source);
  store.Close();
  return stored - before;
}

std::unique_ptr<RowStore> OpenBatchedStore(db::Connection& conn, std::string_view target,
                                           const BatchOptions& options, std::int64_t& stored) {
  return std::make_unique<BatchedStore>(conn, target, options, stored);
}

// The number of the error that ends a copy that does not hold every row.
constexpr std::int64_t kCopyNotWhole = 1;

std::string NewNotesStatement(TextType type, db::Connection& conn) {
  std::string s = CreateTableStatement();
  if (type == TextType::kNText) return s;
  const std::string ntext = " NTEXT";
  return s.replace(s.find(ntext), ntext.size(), " " + TextTypeSql(type, conn));
}

std::int32_t RunBatchedConversion(db::Connection& conn, WindowSystem& window_system,
                                  const std::function<void(const std::string&)>& status,
                                  const BatchOptions& options, std::int64_t& stored,
                                  const CopyRows& copy_rows, const KeptSchema* kept,
                                  TextType type) {
  const auto raise = [&](const std::string& text) {
    if (status) status(text);
  };
  db::ErrInfo Err;
  std::int32_t failed = 0;
  raise("Starting Conversion");

  auto source = std::make_unique<db::Recordset>();
  source->Open(kCurrentTable, conn, db::adOpenDynamic, db::adLockReadOnly, db::adCmdUnspecified);
  if (source->Fields(kNoteText).Type() == db::adLongVarWChar) {
    source->Close();
    return 1;
  }

  std::string sql;
  Err.Run([&] { sql = kept != nullptr ? kept->create : NewNotesStatement(type, conn); });
  Err.Clear();
  Err.Run([&] { conn.Execute(sql, db::adExecuteNoRecords); });
  if (Err.Number() != 0) {
    Err.Run([&] {
      window_system.MsgBox("Create Table Failed: " + Err.Description(), kMsgBoxExclamation);
    });
    Err.Run([&] { source->Close(); });
    return -1;
  }

  BatchOptions copy = options;
  std::int64_t reported = stored;
  // The texts of a run without batches, for every multiple of 250 passed.
  copy.on_stored = [&](std::int64_t now) {
    for (std::int64_t n = (reported / kEvery + 1) * kEvery; n <= now; n += kEvery) {
      raise("Processed " + std::to_string(n) + " notes...");
    }
    reported = now;
    if (options.on_stored) options.on_stored(now);
  };
  if (kept != nullptr) {
    copy.columns = &kept->copied;
    for (const std::string& s : kept->copy_begin) conn.Execute(s, db::adExecuteNoRecords);
  }
  if (copy_rows) {
    copy_rows(conn, *source, copy, stored);
  } else {
    BatchCopy(conn, *source, kNewTable, copy, stored);
  }
  if (kept != nullptr) {
    for (const std::string& s : kept->copy_end) conn.Execute(s, db::adExecuteNoRecords);
  }
  source->Close();
  source.reset();

  // The swap only of a whole copy: rows that another session wrote to notes
  // during the copy may be missing from it, or there twice.
  const std::optional<std::int64_t> in_notes = CountRows(conn, kCurrentTable);
  const std::optional<std::int64_t> in_new = CountRows(conn, kNewTable);
  if (!in_notes || !in_new || *in_notes != *in_new) {
    auto rows = [](const std::optional<std::int64_t>& n) {
      return n ? std::to_string(*n) : std::string("an unknown number of");
    };
    throw db::Error(kCopyNotWhole,
                    "new_notes holds " + rows(in_new) + " rows where notes holds " +
                        rows(in_notes) +
                        ": notes changed during the copy. Nothing was swapped; notes is "
                        "unchanged. Drop new_notes (DROP TABLE new_notes) and convert again, "
                        "or convert with --online, which carries the changes made meanwhile.");
  }

  failed = kept != nullptr ? SwapKeepingSchema(conn, window_system, *kept)
                           : SwapTablesAndIndex(conn, window_system);
  raise("Completed Conversion (" + std::to_string(failed) + ")");
  return failed;
}

}  // namespace qel::engine
