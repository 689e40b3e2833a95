// Reading ahead of a copy: the rows of one or more SELECTs are read on a
// connection of their own, by a thread of their own, into a bounded queue,
// while the copy stores the rows before them on its connection. Neither side
// waits on the other across a network: the reads' round trips fall in the
// time of the stores'.
//
// The copy reads the queue as a recordset (Source): Eof waits for the next
// row, Fields(name).GetValue gives a column's value, GetChunk a long
// column's pieces as they were read. The columns are whatever the caller
// names; a long column (IsLongType) is read in pieces of `chunk` units.
//
// The rows go from the reader to the copy in blocks (of kAheadBlockRows rows
// or kAheadBlockBytes bytes, or the last rows of a SELECT): one lock and at
// most one wake-up a block, not a row.
//
// Memory: the queue holds at most `max_rows` rows and `max_bytes` bytes of
// values (a row larger than `max_bytes` is held alone, whole), the reader
// one block beyond it, and the copy the block it took last: at most about
// twice `max_bytes` and a block.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/adodb.h"

namespace qel::engine {

inline constexpr std::size_t kAheadBlockRows = 64;
inline constexpr std::size_t kAheadBlockBytes = std::size_t{256} << 10;

struct ReadAheadOptions {
  std::vector<std::string> columns;  // the columns read, in this order
  std::string key;                   // the column `keep` is given
  // Whether a row is copied: given the row's `key` value; may throw
  // db::Error, which ends the reading with that error.
  std::function<bool(const db::Value& key)> keep;
  long chunk = 0;  // pieces of a long column; 0: the conversion's size

  std::size_t max_rows = 1000;
  std::size_t max_bytes = std::size_t{4} << 20;
};

// Time spent, for a run's figures: reading rows, and waiting with nothing to
// read (the queue full) or nothing to store (the queue empty).
struct ReadAheadTimes {
  double reading = 0;        // seconds in the reader's fetches
  double reader_waited = 0;  // seconds the reader waited for room
  double store_waited = 0;   // seconds the copy waited for a row
  std::size_t peak_bytes = 0;
};

class ReadAhead {
 public:
  // Starts reading `selects` in order on `conn` (which the reader alone
  // uses from now until the destructor).
  ReadAhead(db::Connection& conn, std::vector<std::string> selects, ReadAheadOptions options);
  // Stops the reader (at its next row) and waits for it.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The queue as a recordset to read from: open until the ReadAhead ends.
  db::Recordset& Source() { return source_; }
  // Stops the reading at its next row (the queue then ends).
  void Stop();
  // Rethrows what ended the reading, if it was an error (after the queue
  // ended).
  void RethrowError();
  ReadAheadTimes times() const;
  // Whether the reader waits for room in the queue, or has ended.
  bool ReaderHeld() const;

  // Used by the queue's recordset.
  struct Row {
    std::vector<db::Value> values;               // one a column; Null for a long column
    std::vector<std::vector<db::Value>> pieces;  // a long column's pieces, by column
    std::size_t bytes = 0;
  };
  // The next row, or nullopt at the end; waits for it.
  std::optional<Row> Next();
  const std::vector<std::string>& columns() const { return options_.columns; }
  const std::vector<int>& types() const { return types_; }
  // The column types, known once the first SELECT is open; waits for them.
  void WaitForTypes();

 private:
  void Read(db::Connection& conn, const std::vector<std::string>& selects);
  // Hands `block` to the queue once there is room; false when stopped.
  bool Hand(std::vector<Row>& block, std::size_t bytes);

  ReadAheadOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Row> queue_;
  std::size_t bytes_ = 0;
  bool reader_waits_ = false, copy_waits_ = false;
  std::deque<Row> taken_;  // the copy's own: the block it took last
  bool ended_ = false;
  bool stop_ = false;
  bool typed_ = false;
  std::vector<int> types_;
  std::exception_ptr error_;
  ReadAheadTimes times_;
  db::Connection queue_conn_;
  db::Recordset source_;
  std::thread reader_;
};

}  // namespace qel::engine
