// The ODBC provider's recordset. Opening it and reading it (the read-only
// cursor, blocks of rows fetched into bound arrays, the fallback to one row,
// pieces through SQLGetData) are defined in odbc_recordset_read.cpp; adding
// rows (the prepared INSERT bound once, the per-row buffers and indicators,
// streaming with SQLPutData) in odbc_recordset_write.cpp; rows kept for
// UpdateBatch and sent as multi-row INSERTs in odbc_batch.cpp.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/adodb.h"
#include "db/error.h"
#include "db/odbc/odbc_session.h"
#include "db/odbc/odbc_types.h"
#include "db/provider.h"
#include "db/utf16.h"
#include "db/value.h"

namespace qel::db::odbc {

// Largest piece read from the driver in one call, whatever length is asked.
constexpr std::size_t kMaxPiece = std::size_t{16} << 20;
// A long value appended before the row's other values are all set is held
// up to this size, so that those values can still go with the row; beyond
// it the row is sent without them.
constexpr std::size_t kMaxHeldBeforeSend = std::size_t{1} << 20;
// Held data goes to SQLPutData in parts of this size.
constexpr std::size_t kPutPart = std::size_t{1} << 20;
// Rows fetched at a time where the driver reads them in blocks, and the bytes
// of a long value that come with the block; a longer value is read from its
// row alone.
constexpr std::size_t kBlockRows = 16;
constexpr std::size_t kBlockPrefix = 8192;

inline Error NoCurrentRow() {
  return Error(errc::kNoCurrentRecord,
               "Either BOF or EOF is True, or the current record has been deleted. Requested "
               "operation requires a current record.");
}

template <typename T>
SQLPOINTER AsPointer(T value) {
  return reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(value));
}

// How a column's values travel between the driver and db::Value.
enum class Form { kInteger, kReal, kText, kBytes };

struct Column {
  std::string name;
  SqlColumnType type;
  int ado_type = adVariant;
  bool is_long = false;
  Form form = Form::kText;
  SQLUSMALLINT position = 0;  // in the SELECT
  bool read_only = false;
  bool auto_unique = false;
};

class OdbcRecordset final : public RecordsetImpl {
 public:
  OdbcRecordset(std::shared_ptr<Session> session, std::string_view source, int cursor_type,
                int lock_type);
  ~OdbcRecordset() override { AbandonRow(); }

  bool Eof() override { return eof_; }
  void MoveNext() override {
    if (eof_) throw NoCurrentRow();
    Fetch();
  }
  void Close() override {
    AbandonRow();
    kept_.clear();
    insert_.reset();
    cursor_.reset();
    eof_ = true;
  }
  void AddNew() override;
  void Update() override;
  void UpdateBatch() override;
  int FieldIndex(std::string_view name) override;
  int FieldType(int index) override { return columns_.at(index).ado_type; }
  std::size_t ColumnCount() const { return columns_.size(); }
  Value GetValue(int index) override;
  void SetValue(int index, const Value& value) override;
  Value GetChunk(int index, long length) override;
  void AppendChunk(int index, const Value& piece) override;

 private:
  // Progress through one column's value in the current row.
  struct Reading {
    bool started = false;
    bool done = false;
    bool whole = false;     // a long value read whole into row_ by GetValue
    bool in_block = false;  // a long value whole in the block arrays, read from there
    std::size_t offset = 0;
  };

  // One column of the row being added.
  struct Slot {
    enum class State { kUnset, kValue, kPieces };
    State state = State::kUnset;
    Value value;           // kValue of a plain column
    std::u16string units;  // pieces (or a long column's value) for character data
    Bytes bytes;           // the same for byte columns
    bool is_null = false;  // a long column set to Null
    Utf16LeUnits odd;      // a Binary piece's odd last byte, for character data
    bool live = false;     // its pieces go to SQLPutData as they come
    bool put_any = false;
    bool odd_byte = false;  // `odd` holds a byte (mirrors its state)
  };

  // One parameter of the prepared INSERT: what SQLBindParameter was last
  // given, and the buffers it points at, which outlive the rows. A driver may
  // prepare its statement again after any SQLBindParameter (FreeTDS does, at
  // the cost of a request to the server), so a parameter is bound again only
  // when its C type, SQL size or buffer really changes; a row changes only
  // the buffers' contents, the lengths and the indicators, NULL included.
  struct Param {
    bool bound = false;
    SQLSMALLINT ctype = 0;
    SQLULEN size = 0;
    SQLPOINTER data = nullptr;
    std::int64_t i64 = 0;
    double f64 = 0;
    std::u16string wbuf;
    Bytes bbuf;
    SQLLEN ind = 0;
  };

  void Fetch();
  void FetchOne();
  // Past the last row nothing reads the cursor again: it is released, with
  // whatever the driver holds for it.
  void AtEnd() {
    eof_ = true;
    in_block_ = false;
    bound_ = false;
    cursor_.reset();
    block_.clear();
  }
  // Rows read in blocks (BlockReads): a block of rows fetched with one
  // request into bound arrays, a long value with its first kBlockPrefix
  // bytes. A row whose value does not fit is fetched again alone and read as
  // without blocks.
  struct BoundColumn {
    SQLSMALLINT ctype = 0;
    std::size_t width = 0;  // bytes per row
    std::vector<unsigned char> data;
    std::vector<SQLLEN> ind;
  };
  bool BlockReads() const;
  void SetUpBlocks();
  void BindBlock();
  void UnbindBlock();
  bool FetchBlock();
  bool LoadBlockRow();
  Value BlockPiece(std::size_t index, Reading& r, std::size_t length);
  void FetchAlone(const std::vector<Value>& expected);
  // A long value read alone that would not fit a block keeps the next block
  // from growing.
  void NoteLength(SQLLEN remaining) {
    if (remaining == SQL_NO_TOTAL || remaining > static_cast<SQLLEN>(kBlockPrefix)) {
      block_clean_ = false;
    }
  }
  Value ReadValue(const Column& col);
  Value ReadWhole(const Column& col);
  Value ReadPiece(const Column& col, Reading& r, std::size_t length);
  Value Slice(const Value& v, Reading& r, std::size_t length);
  void CheckLongOrder(const Column& col);

  // A column that the server fills itself unless given a value: identity,
  // computed and row-version columns.
  static bool FilledByServer(const Column& col) { return col.read_only || col.auto_unique; }
  void Hold(Slot& slot, const Column& col, const Value& piece, std::u16string& units, Bytes& bytes);
  void Send(bool streaming);
  void Prepare(const std::vector<bool>& included);
  void Bind(std::size_t index, SQLUSMALLINT param, bool streaming);
  void PutPiece(Slot& slot, const Column& col, const Value& piece);
  void PutHeld(Slot& slot, const Column& col);
  void PutEnd(Slot& slot, const Column& col);
  void PutData(const void* data, std::size_t bytes);
  void Finish();
  void AbandonRow() noexcept;
  void ResetRow();
  bool PlainValuesSet() const;
  // Bytes a slot holds for a long value not yet sent.
  static std::size_t HeldBytes(const Slot& slot) {
    return slot.units.size() * sizeof(char16_t) + slot.bytes.size();
  }
  // Drops what a slot holds, before its value is replaced.
  void ClearSlot(Slot& slot) {
    held_ -= std::min(held_, HeldBytes(slot));
    slot.units.clear();
    slot.bytes.clear();
    slot.odd = Utf16LeUnits();
    slot.odd_byte = false;
    slot.is_null = false;
  }
  std::size_t SlotFor(SQLPOINTER token) const;

  // Opened with adLockBatchOptimistic, Update keeps the row, its values
  // converted as Bind converts them, and UpdateBatch sends the rows kept
  // with as few INSERTs as the server's limits allow (odbc_batch.cpp). The
  // caller bounds what is kept: every long value is held whole until sent.
  struct KeptValue {
    SQLSMALLINT ctype = SQL_C_WCHAR;
    SQLULEN size = 0;
    std::int64_t i64 = 0;
    double f64 = 0;
    std::u16string wbuf;
    Bytes bbuf;
    SQLLEN ind = SQL_NULL_DATA;
    SQLPOINTER data() {
      return ctype == SQL_C_SBIGINT  ? static_cast<SQLPOINTER>(&i64)
             : ctype == SQL_C_DOUBLE ? static_cast<SQLPOINTER>(&f64)
             : ctype == SQL_C_WCHAR  ? static_cast<SQLPOINTER>(wbuf.data())
                                     : static_cast<SQLPOINTER>(bbuf.data());
    }
  };
  std::vector<bool> Included() const;
  void KeepRow();
  KeptValue Kept(std::size_t index);
  void SendKept(std::size_t first, std::size_t count);
  [[noreturn]] void TooLate(const Column& col);

  std::shared_ptr<Session> session_;
  std::string source_;
  std::vector<Column> columns_;  // in the table's order
  std::vector<std::size_t> by_position_;
  std::unique_ptr<Statement> cursor_;
  bool eof_ = true;
  std::vector<Value> row_;
  std::vector<Reading> reading_;
  SQLUSMALLINT last_long_ = 0;  // position of the long column read last in this row

  bool blocks_ = false;         // the cursor is read in blocks
  bool bound_ = false;          // the block arrays are bound
  std::size_t block_size_ = 1;  // rows asked for in the next block; 1 reads rows alone
  std::vector<BoundColumn> block_;
  std::vector<SQLUSMALLINT> block_status_;
  SQLULEN fetched_ = 0;  // rows in the block
  std::size_t at_ = 0;   // the current row's place in it
  bool in_block_ = false;
  bool block_clean_ = true;        // no row of the last block had to be fetched alone
  bool relative_refused_ = false;  // the server refuses SQL_FETCH_RELATIVE

  bool writable_ = false;
  std::unique_ptr<Statement> insert_;
  std::vector<bool> prepared_;
  std::vector<Slot> slots_;
  std::vector<Param> params_;  // by column, for the prepared INSERT
  bool adding_ = false;
  bool sending_ = false;   // SQLExecute asked for data and the row is not complete yet
  std::size_t asked_ = 0;  // the slot whose data the driver asks for while sending_
  std::size_t held_ = 0;   // bytes held for long columns not yet sent

  bool batch_ = false;                        // adLockBatchOptimistic: rows wait for UpdateBatch
  std::vector<std::vector<KeptValue>> kept_;  // rows ended by Update, not sent yet
  std::vector<bool> kept_included_;           // the columns each kept row has
};

}  // namespace qel::db::odbc
