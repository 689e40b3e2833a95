/*
 * Reads rows on a thread of its own while another thread stores them, with a bounded queue between
 * the two. The reader runs the selects in order, gathers rows into blocks and passes them to Hand,
 * which waits while the queue is full; the storing side sees an ordinary read-only recordset whose
 * rows come from Next. Both sides share mutex_ and the one condition changed_, with a flag for
 * each side that waits. An error on the reader's thread is kept and shows only as an early end of
 * the rows until it is asked for.
 */
#include "engine/read_ahead.h"

#include <chrono>
#include <utility>

#include "conversion/qeldb_notes_support.h"
#include "db/connection_string.h"
#include "db/error.h"
#include "db/provider.h"

namespace qel::engine {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::size_t BytesOf(const db::Value& v) {
  if (v.kind() == db::Value::Kind::kBinary) return v.AsBinary().size();
  if (v.kind() == db::Value::Kind::kText) return v.AsText().size();
  return sizeof(db::Value);
}

// The queue seen as a read-only recordset: the current row is the one at
// the queue's head.
class QueueRecordset : public db::RecordsetImpl {
 public:
  explicit QueueRecordset(ReadAhead& ahead) : ahead_(ahead) {}

  bool Eof() override {
    Load();
    return !row_;
  }
  // Loads first, so that a move made before the current row was looked at still skips that row.
  void MoveNext() override {
    Load();
    row_.reset();
    loaded_ = false;
  }
  void Close() override {}
  void AddNew() override { ReadOnly(); }
  void Update() override { ReadOnly(); }

  int FieldIndex(std::string_view name) override {
    const std::vector<std::string>& columns = ahead_.columns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (db::EqualsNoCase(columns[i], name)) return static_cast<int>(i);
    }
    throw db::Error(db::errc::kItemNotFound,
                    "Item cannot be found in the collection corresponding to the requested name "
                    "or ordinal.");
  }
  // The types are known before the first row is queued, so this works for an empty result too.
  int FieldType(int index) override {
    ahead_.WaitForTypes();
    return ahead_.types().at(static_cast<std::size_t>(index));
  }
  db::Value GetValue(int index) override {
    const ReadAhead::Row& row = Current();
    return row.values.at(static_cast<std::size_t>(index));
  }
  void SetValue(int, const db::Value&) override { ReadOnly(); }
  // The pieces as the reader read them, whatever `length` is asked; each is
  // given once.
  db::Value GetChunk(int index, long) override {
    ReadAhead::Row& row = Current();
    std::vector<db::Value>& pieces = row.pieces.at(static_cast<std::size_t>(index));
    // Another column starts at its first piece. Pieces are moved out, so a column is read through
    // once before turning to the next.
    if (index != chunk_column_) {
      chunk_column_ = index;
      next_piece_ = 0;
    }
    if (next_piece_ >= pieces.size()) return db::Value();
    return std::move(pieces[next_piece_++]);
  }
  void AppendChunk(int, const db::Value&) override { ReadOnly(); }

 private:
  [[noreturn]] static void ReadOnly() {
    throw db::Error(db::errc::kNotSupported, "The read-ahead queue is read only.");
  }
  void Load() {
    if (loaded_) return;
    row_ = ahead_.Next();
    loaded_ = true;
    chunk_column_ = -1;
    next_piece_ = 0;
  }
  ReadAhead::Row& Current() {
    Load();
    if (!row_) {
      throw db::Error(db::errc::kNoCurrentRecord,
                      "Either BOF or EOF is True, or the current record has been deleted. "
                      "Requested operation requires a current record.");
    }
    return *row_;
  }

  ReadAhead& ahead_;
  std::optional<ReadAhead::Row> row_;
  bool loaded_ = false;
  int chunk_column_ = -1;
  std::size_t next_piece_ = 0;
};

class QueueConnection : public db::ConnectionImpl {
 public:
  explicit QueueConnection(ReadAhead& ahead) : ahead_(ahead) {}
  void Execute(std::string_view) override {
    throw db::Error(db::errc::kNotSupported, "The read-ahead queue runs no statements.");
  }
  std::unique_ptr<db::RecordsetImpl> OpenRecordset(std::string_view, int, int) override {
    return std::make_unique<QueueRecordset>(ahead_);
  }

 private:
  ReadAhead& ahead_;
};

}  // namespace

ReadAhead::ReadAhead(db::Connection& conn, std::vector<std::string> selects,
                     ReadAheadOptions options)
    : options_(std::move(options)), queue_conn_(std::make_unique<QueueConnection>(*this)) {
  if (options_.chunk <= 0) options_.chunk = qeldbNotesSupport::kChunkSize;
  if (options_.max_rows < 1) options_.max_rows = 1;
  source_.Open("read-ahead", queue_conn_, db::adOpenForwardOnly, db::adLockReadOnly);
  // Started last: the thread reads options_ without a lock, so they must be settled by now. It
  // keeps `conn` by reference, so the connection must live until the destructor has joined.
  reader_ = std::thread([this, &conn, selects = std::move(selects)] { Read(conn, selects); });
}

// Stop must come first, or a reader waiting in Hand on a full queue would never end. stop_ is
// looked at only in Hand, so the join may last until the next block is handed over.
ReadAhead::~ReadAhead() {
  Stop();
  if (reader_.joinable()) reader_.join();
}

void ReadAhead::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = true;
  changed_.notify_all();
}

// Next gives nothing both at a normal end and after an error, so the storing side must call this
// after the last row to tell them apart.
void ReadAhead::RethrowError() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error_) std::rethrow_exception(error_);
}

ReadAheadTimes ReadAhead::times() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return times_;
}

// True when the reader is making no progress: it waits for room, or it has ended.
bool ReadAhead::ReaderHeld() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reader_waits_ || ended_;
}

void ReadAhead::WaitForTypes() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return typed_ || ended_; });
  if (!typed_) {
    if (error_) std::rethrow_exception(error_);
    throw db::Error(db::errc::kNoCurrentRecord, "The read-ahead queue read no columns.");
  }
}

std::optional<ReadAhead::Row> ReadAhead::Next() {
  if (taken_.empty()) {
    const auto began = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    copy_waits_ = true;
    changed_.wait(lock, [&] { return !queue_.empty() || ended_; });
    copy_waits_ = false;
    times_.store_waited += Seconds(Clock::now() - began);
    // Takes the whole queue at once, so the rows that follow need no lock. Rows in taken_ no
    // longer count towards max_rows or bytes_, so the memory in use can exceed the queue's bounds.
    taken_.swap(queue_);
    bytes_ = 0;
    if (reader_waits_) changed_.notify_all();
  }
  if (taken_.empty()) return std::nullopt;
  Row row = std::move(taken_.front());
  taken_.pop_front();
  return row;
}

// Returns false once stopped, with the rows left in `block`. An empty queue takes a block of any
// size, or one larger than max_bytes would wait for ever. With max_rows 1000 and 900 queued, a
// block of 200 waits until Next empties the queue.
bool ReadAhead::Hand(std::vector<Row>& block, std::size_t bytes) {
  if (block.empty()) return true;
  const auto began = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  reader_waits_ = true;
  changed_.wait(lock, [&] {
    return stop_ || queue_.empty() ||
           (queue_.size() + block.size() <= options_.max_rows &&
            bytes_ + bytes <= options_.max_bytes);
  });
  reader_waits_ = false;
  times_.reader_waited += Seconds(Clock::now() - began);
  if (stop_) return false;
  bytes_ += bytes;
  if (bytes_ > times_.peak_bytes) times_.peak_bytes = bytes_;
  for (Row& row : block) queue_.push_back(std::move(row));
  block.clear();
  if (copy_waits_) changed_.notify_all();
  return true;
}

void ReadAhead::Read(db::Connection& conn, const std::vector<std::string>& selects) {
  try {
    double reading = 0;
    std::vector<Row> block;
    std::size_t block_bytes = 0;
    bool stopped = false;
    for (std::size_t s = 0; s < selects.size() && !stopped; ++s) {
      db::Recordset rs;
      auto began = Clock::now();
      rs.Open(selects[s], conn, db::adOpenDynamic, db::adLockReadOnly);
      std::vector<int> types;
      std::vector<db::Field> fields;
      for (const std::string& column : options_.columns) {
        fields.push_back(rs.Fields(column));
        types.push_back(fields.back().Type());
      }
      db::Field key = rs.Fields(options_.key);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first select sets the types, so the others must yield the same ones.
        if (!typed_) {
          types_ = types;
          typed_ = true;
          changed_.notify_all();
        }
      }
      for (; !rs.Eof() && !stopped; rs.MoveNext()) {
        // The key is tested before the columns are read, so a row left out costs no reading of its
        // values.
        if (options_.keep && !options_.keep(key.GetValue())) continue;
        Row row;
        row.values.resize(options_.columns.size());
        row.pieces.resize(options_.columns.size());
        for (std::size_t i = 0; i < fields.size(); ++i) {
          // Long columns go into `pieces` and leave their entry in `values` at its default.
          if (!db::IsLongType(types[i])) {
            row.values[i] = fields[i].GetValue();
            row.bytes += BytesOf(row.values[i]);
            continue;
          }
          for (db::Value piece = fields[i].GetChunk(options_.chunk); !piece.IsNull();
               piece = fields[i].GetChunk(options_.chunk)) {
            row.bytes += BytesOf(piece);
            row.pieces[i].push_back(std::move(piece));
          }
        }
        block_bytes += row.bytes;
        block.push_back(std::move(row));
        if (block.size() >= kAheadBlockRows || block_bytes >= kAheadBlockBytes) {
          // The clock stops before Hand and starts again after it, so waiting for room is not
          // counted as reading.
          reading += Seconds(Clock::now() - began);
          stopped = !Hand(block, block_bytes);
          block_bytes = 0;
          began = Clock::now();
        }
      }
      reading += Seconds(Clock::now() - began);
      rs.Close();
    }
    // A block may span two selects; what is left after the last one goes out here.
    if (!stopped) Hand(block, block_bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    times_.reading += reading;
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = std::current_exception();
  }
  // Reached after an error too, with error_ already set, so a thread woken by ended_ finds it.
  // Without this, Next and WaitForTypes could wait for ever.
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

}  // namespace qel::engine
