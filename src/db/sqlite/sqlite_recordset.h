// The embedded provider's recordset. Its reading (the rowid cursor, GetValue,
// GetChunk) is defined in sqlite_recordset_read.cpp, its writing (AddNew,
// SetValue, AppendChunk, Update) in sqlite_recordset_write.cpp.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/adodb.h"
#include "db/error.h"
#include "db/provider.h"
#include "db/sqlite/sqlite_engine.h"
#include "db/utf16.h"
#include "db/value.h"

namespace qel::db::sqlite {

class SqliteConnection;
struct SelectQuery;

// The read cursor is keyed by the row's key: the engine's rowid, under the
// first of its names (rowid, oid, _rowid_) that no declared column takes, or
// the primary key of a table without a rowid. Each move runs one short
// statement that fetches the next row's key and plain columns. The statement stays stepped until
// the row's first long value is opened, so that the row's plain values and its body come from one
// read transaction. Long values are read in pieces through an incremental blob handle, held from
// the first piece to the last (a table without a rowid has no blob handles: its long value is read
// whole at the first piece and handed out from memory). Both are given up early whenever the
// connection writes (ReleaseReads). So no statement or read transaction stays open across a write,
// and rows stored through another recordset on the same connection commit at once.

class SqliteRecordset : public RecordsetImpl {
 public:
  // On `table`, or, when `query` is given, on what it selects (sqlite_select.h).
  SqliteRecordset(SqliteConnection& conn, std::string_view table, bool writable,
                  const SelectQuery* query = nullptr);
  ~SqliteRecordset() override;

  // Gives up the blob handle; the next piece reopens it where reading stopped.
  void CloseBlob();

  // Ends the fetch of the current row; its values stay as they were read.
  void EndFetch();

  // Gives up whatever keeps a read transaction open, before the connection writes.
  void ReleaseReads();

  bool Eof() override { return eof_; }
  void MoveNext() override;
  void Close() override;
  void AddNew() override;
  void Update() override;
  int FieldIndex(std::string_view name) override;
  int FieldType(int index) override { return columns_[index].ado_type; }
  Value GetValue(int index) override;
  void SetValue(int index, const Value& value) override;
  Value GetChunk(int index, long length) override;
  void AppendChunk(int index, const Value& piece) override;

 private:
  struct Column {
    std::string name;
    int ado_type = adVariant;
    bool is_long = false;
    bool is_text = false;
  };
  // How the current row keeps a long value (row_ holds one of these for it).
  static constexpr std::int64_t kStoredAsBytes = 1;
  static constexpr std::int64_t kStoredAsText = 2;

  struct Chunk {
    std::size_t size = 0;  // known once the blob handle was opened
    std::size_t offset = 0;
    bool started = false;
    bool done = false;
  };
  struct NewValue {
    Value value;
    bool appended = false;
    std::string text;
    Bytes bytes;
    Utf16LeToUtf8 decoder;
  };

  void ReadBlob(void* into, std::size_t n, std::size_t offset);
  static Error NoCurrentRow();
  static std::size_t ValueSize(const Value& v);

  // The next piece of a plain value: text by whole characters, the rest as
  // bytes; numbers are handed out as one piece.
  static Value Slice(const Value& v, Chunk& ch, std::size_t length);

  // The key columns and the statements that walk them (constructor).
  void PlanKey();
  // The WHERE condition that matches the current row's key, its values bound
  // from parameter `first` on.
  std::string KeyEquals() const;
  void BindKey(sqlite3_stmt* st, int first) const;

  // Fetches the first row, or the one after the current row.
  void Fetch(bool first);
  void FetchFromView(bool first);
  Value WholeLongValue(int index);

  struct KeyColumn {
    std::string name;
    std::string collation;  // empty for the rowid
    bool descending = false;
  };

  SqliteConnection& conn_;
  sqlite3* db_;
  std::string table_;
  std::vector<Column> columns_;
  bool view_ = false;      // read by one statement: a view, or a query in an order of its own
  std::string condition_;  // a query's key range, restricting the walk
  std::string order_by_;   // a query's order
  bool has_rowid_ = true;
  std::vector<KeyColumn> key_columns_;
  Stmt first_;
  Stmt next_;
  Stmt* fetched_by_ = nullptr;  // stepped onto the current row, not yet reset
  bool eof_ = true;
  std::vector<Value> key_;  // the current row's key
  std::int64_t rowid_ = 0;  // the same, in a table with a rowid
  std::vector<Value> row_;
  std::vector<Value> whole_;  // long values read whole (no rowid), as handed out in pieces
  std::vector<Value> raw_;    // a view's long values as the engine gave them
  std::vector<Chunk> chunks_;
  sqlite3_blob* blob_ = nullptr;  // open from the first piece of a long value to its last
  int blob_column_ = -1;

  Stmt insert_;
  bool adding_ = false;
  std::vector<NewValue> new_row_;
};

}  // namespace qel::db::sqlite
