#include "db/odbc/odbc_provider.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "db/adodb.h"
#include "db/odbc/odbc_connection_text.h"
#include "db/odbc/odbc_session.h"
#include "db/odbc/odbc_types.h"
#include "db/utf16.h"

namespace qel::db::odbc {

namespace {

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

Error NoCurrentRow() {
  return Error(errc::kNoCurrentRecord,
               "Either BOF or EOF is True, or the current record has been deleted. Requested "
               "operation requires a current record.");
}

Error BadArgument() {
  return Error(3001,
               "Arguments are of the wrong type, are out of acceptable range, or are in conflict "
               "with one another.");
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

template <typename T>
SQLPOINTER AsPointer(T value) {
  return reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(value));
}

std::string RealText(double v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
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

Form FormOf(const SqlColumnType& t, int ado_type) {
  switch (t.sql_type) {
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIGINT:
    case SQL_BIT:
      return Form::kInteger;
    case SQL_NUMERIC:
    case SQL_DECIMAL:
      return (t.decimal_digits == 0 && t.column_size <= 18) ? Form::kInteger : Form::kReal;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return Form::kReal;
    default:
      return IsByteType(ado_type) ? Form::kBytes : Form::kText;
  }
}

std::vector<Column> Describe(const Statement& st) {
  SQLSMALLINT count = 0;
  st.Check(SQLNumResultCols(st.get(), &count), "SQLNumResultCols");
  std::vector<Column> columns;
  for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(count); ++c) {
    std::vector<SQLWCHAR> name(256);
    SQLSMALLINT name_len = 0, sql_type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLRETURN rc = SQLDescribeColW(st.get(), c, name.data(), static_cast<SQLSMALLINT>(name.size()),
                                   &name_len, &sql_type, &size, &digits, &nullable);
    if (SQL_SUCCEEDED(rc) && static_cast<std::size_t>(name_len) >= name.size()) {
      name.resize(static_cast<std::size_t>(name_len) + 1);
      rc = SQLDescribeColW(st.get(), c, name.data(), static_cast<SQLSMALLINT>(name.size()),
                           &name_len, &sql_type, &size, &digits, &nullable);
    }
    st.Check(rc, "SQLDescribeCol");
    auto attribute = [&](SQLUSMALLINT field, SQLLEN fallback) {
      SQLLEN v = fallback;
      if (!SQL_SUCCEEDED(SQLColAttributeW(st.get(), c, field, nullptr, 0, nullptr, &v))) {
        return fallback;
      }
      return v;
    };
    Column col;
    col.name = Narrow(name.data(), std::min<std::size_t>(name_len, name.size() - 1));
    col.type.sql_type = sql_type;
    col.type.column_size = size;
    col.type.decimal_digits = digits;
    col.type.is_unsigned = attribute(SQL_DESC_UNSIGNED, SQL_FALSE) == SQL_TRUE;
    col.auto_unique = attribute(SQL_DESC_AUTO_UNIQUE_VALUE, SQL_FALSE) == SQL_TRUE;
    col.read_only = attribute(SQL_DESC_UPDATABLE, SQL_ATTR_READWRITE_UNKNOWN) == SQL_ATTR_READONLY;
    col.ado_type = AdoTypeOf(col.type);
    col.is_long = IsLongType(col.ado_type);
    col.form = FormOf(col.type, col.ado_type);
    col.position = c;
    columns.push_back(std::move(col));
  }
  return columns;
}

// A source that is a table's name (bare, qualified or quoted) rather than a
// statement of its own.
bool IsTableName(std::string_view source) {
  const std::size_t start = source.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  source.remove_prefix(start);
  if (source.front() == '{') return false;  // an ODBC call escape
  const std::string_view word = source.substr(0, source.find_first_of(" \t\r\n("));
  for (std::string_view verb : {"SELECT", "WITH", "EXEC", "EXECUTE", "CALL", "VALUES"}) {
    if (EqualsNoCase(word, verb)) return false;
  }
  return true;
}

// --------------------------------------------------------------------------

class OdbcConnection final : public ConnectionImpl {
 public:
  explicit OdbcConnection(const OdbcTarget& target) : session_(std::make_shared<Session>(target)) {}

  void Execute(std::string_view command_text) override {
    Statement st(session_);
    SQLRETURN rc = st.ExecDirect(command_text);
    if (rc == SQL_NO_DATA) return;  // a statement that touched no row
    st.Check(rc, "SQLExecDirect");
    // Results of later statements of a batch may still carry an error.
    while ((rc = SQLMoreResults(st.get())) != SQL_NO_DATA) st.Check(rc, "SQLMoreResults");
  }

  std::unique_ptr<RecordsetImpl> OpenRecordset(std::string_view source, int cursor_type,
                                               int lock_type) override;

 private:
  std::shared_ptr<Session> session_;
};

// --------------------------------------------------------------------------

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
    insert_.reset();
    cursor_.reset();
    eof_ = true;
  }
  void AddNew() override;
  void Update() override;
  int FieldIndex(std::string_view name) override;
  int FieldType(int index) override { return columns_.at(index).ado_type; }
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
};

OdbcRecordset::OdbcRecordset(std::shared_ptr<Session> session, std::string_view source,
                             int cursor_type, int lock_type)
    : session_(std::move(session)), source_(source), writable_(lock_type != adLockReadOnly) {
  std::string select;
  if (IsTableName(source)) {
    // Learn the columns first, then ask for the long ones last: SQLGetData
    // then reads the plain ones with the row and the long ones after them,
    // whatever their place in the table.
    Statement probe(session_);
    probe.Check(probe.ExecDirect("SELECT * FROM " + source_ + " WHERE 1=0"), "SQLExecDirect");
    columns_ = Describe(probe);
    std::vector<std::size_t> order;
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].is_long == (pass == 1)) order.push_back(i);
      }
    }
    select = "SELECT ";
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (k > 0) select += ", ";
      select += session_->QuoteName(columns_[order[k]].name);
      columns_[order[k]].position = static_cast<SQLUSMALLINT>(k + 1);
    }
    select += " FROM " + source_;
  } else {
    select = source_;
  }

  cursor_ = std::make_unique<Statement>(session_);
  const SQLULEN type = cursor_type == adOpenDynamic  ? SQL_CURSOR_DYNAMIC
                       : cursor_type == adOpenKeyset ? SQL_CURSOR_KEYSET_DRIVEN
                       : cursor_type == adOpenStatic ? SQL_CURSOR_STATIC
                                                     : SQL_CURSOR_FORWARD_ONLY;
  // A driver without the cursor asked for substitutes the nearest it has.
  SQLSetStmtAttr(cursor_->get(), SQL_ATTR_CURSOR_TYPE, AsPointer(type), 0);
  SQLSetStmtAttr(cursor_->get(), SQL_ATTR_CONCURRENCY, AsPointer(SQL_CONCUR_READ_ONLY), 0);
  cursor_->Check(cursor_->ExecDirect(select), "SQLExecDirect");

  // The cursor's own description decides; a server may spell names otherwise.
  std::vector<Column> described = Describe(*cursor_);
  if (columns_.empty()) {
    columns_ = std::move(described);
  } else {
    if (described.size() != columns_.size()) {
      throw Error(errc::kInternal, "The columns of " + source_ + " changed while it was opened.");
    }
    for (Column& col : columns_) {
      Column& d = described[col.position - 1];
      // What may be written is the table's affair, not the read-only cursor's.
      d.read_only = col.read_only;
      d.auto_unique = col.auto_unique;
      col = std::move(d);
    }
  }
  by_position_.assign(columns_.size(), 0);
  for (std::size_t i = 0; i < columns_.size(); ++i) by_position_[columns_[i].position - 1] = i;
  slots_.resize(columns_.size());
  params_.resize(columns_.size());
  // A recordset for adding rows reads little; it keeps no block arrays.
  if (!writable_ && cursor_type != adOpenForwardOnly && BlockReads()) SetUpBlocks();
  Fetch();
}

void OdbcRecordset::Fetch() {
  if (blocks_) {
    if (in_block_ && at_ + 1 < fetched_) {
      ++at_;
      if (LoadBlockRow()) return;
    } else {
      // A block read whole lets the next one grow; a row read alone shrank it.
      if (block_clean_) block_size_ = std::min(kBlockRows, block_size_ * 2);
      block_clean_ = true;
      if (block_size_ > 1) {
        if (!FetchBlock() || LoadBlockRow()) return;
      } else {
        UnbindBlock();
        FetchOne();
        return;
      }
    }
    // The row's values did not fit its place in the block: it is read alone.
    std::vector<Value> expected(row_);
    FetchAlone(expected);
    return;
  }
  FetchOne();
}

void OdbcRecordset::FetchOne() {
  const SQLRETURN rc = SQLFetch(cursor_->get());
  row_.assign(columns_.size(), Value());
  reading_.assign(columns_.size(), Reading());
  last_long_ = 0;
  if (rc == SQL_NO_DATA) return AtEnd();
  eof_ = true;
  cursor_->Check(rc, "SQLFetch");
  eof_ = false;
  for (std::size_t i : by_position_) {
    if (!columns_[i].is_long) row_[i] = ReadValue(columns_[i]);
  }
}

// FreeTDS reads a server cursor's rows with one request per fetch, and for
// SQLGetData keeps only the last row of a block: SQLSetPos(SQL_POSITION)
// asks the server to position the cursor (one request) and leaves SQLGetData
// on that last row. So a block is read through bound arrays instead.
bool OdbcRecordset::BlockReads() const { return EqualsNoCase(session_->driver(), "FreeTDS"); }

void OdbcRecordset::SetUpBlocks() {
  SQLHSTMT h = cursor_->get();
  block_.assign(columns_.size(), BoundColumn());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Column& col = columns_[i];
    BoundColumn& b = block_[i];
    const std::size_t size = static_cast<std::size_t>(col.type.column_size);
    if (col.form == Form::kInteger) {
      b.ctype = SQL_C_SBIGINT, b.width = sizeof(SQLBIGINT);
    } else if (col.form == Form::kReal) {
      b.ctype = SQL_C_DOUBLE, b.width = sizeof(double);
    } else if (col.form == Form::kBytes) {
      b.ctype = SQL_C_BINARY;
      b.width = col.is_long ? kBlockPrefix : std::clamp<std::size_t>(size, 1, 8000);
    } else {
      b.ctype = SQL_C_WCHAR;  // room for the terminating unit
      b.width = col.is_long ? kBlockPrefix + sizeof(SQLWCHAR)
                            : (std::clamp<std::size_t>(size, 1, 4000) + 1) * sizeof(SQLWCHAR) * 2;
    }
    b.data.resize(b.width * kBlockRows);
    b.ind.resize(kBlockRows);
  }
  block_status_.resize(kBlockRows);
  if (!SQL_SUCCEEDED(SQLSetStmtAttr(h, SQL_ATTR_ROW_BIND_TYPE, AsPointer(SQL_BIND_BY_COLUMN), 0)) ||
      !SQL_SUCCEEDED(SQLSetStmtAttr(h, SQL_ATTR_ROWS_FETCHED_PTR, &fetched_, 0)) ||
      !SQL_SUCCEEDED(SQLSetStmtAttr(h, SQL_ATTR_ROW_STATUS_PTR, block_status_.data(), 0))) {
    block_.clear();
    return;  // read row by row
  }
  blocks_ = true;
  block_size_ = kBlockRows / 2;  // the first Fetch doubles it
}

void OdbcRecordset::BindBlock() {
  if (bound_) return;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    BoundColumn& b = block_[i];
    cursor_->Check(SQLBindCol(cursor_->get(), columns_[i].position, b.ctype, b.data.data(),
                              static_cast<SQLLEN>(b.width), b.ind.data()),
                   "SQLBindCol");
  }
  bound_ = true;
}

void OdbcRecordset::UnbindBlock() {
  if (bound_) SQLFreeStmt(cursor_->get(), SQL_UNBIND);
  bound_ = false;
  in_block_ = false;
  cursor_->Check(SQLSetStmtAttr(cursor_->get(), SQL_ATTR_ROW_ARRAY_SIZE, AsPointer(1), 0),
                 "SQLSetStmtAttr");
}

// The next block; false at the end, with eof_ set.
bool OdbcRecordset::FetchBlock() {
  SQLHSTMT h = cursor_->get();
  BindBlock();
  cursor_->Check(SQLSetStmtAttr(h, SQL_ATTR_ROW_ARRAY_SIZE, AsPointer(block_size_), 0),
                 "SQLSetStmtAttr");
  fetched_ = 0;
  at_ = 0;
  in_block_ = false;
  row_.assign(columns_.size(), Value());
  reading_.assign(columns_.size(), Reading());
  last_long_ = 0;
  eof_ = true;
  const SQLRETURN rc = SQLFetchScroll(h, SQL_FETCH_NEXT, 0);
  if (rc == SQL_NO_DATA || (SQL_SUCCEEDED(rc) && fetched_ == 0)) {
    AtEnd();
    return false;
  }
  // Values longer than their place come with a warning (01004); each is
  // found by its length below.
  if (rc != SQL_SUCCESS_WITH_INFO) cursor_->Check(rc, "SQLFetchScroll");
  for (SQLULEN r = 0; r < fetched_; ++r) {
    if (block_status_[r] == SQL_ROW_ERROR && rc != SQL_SUCCESS_WITH_INFO) {
      cursor_->Fail(rc, "SQLFetchScroll");
    }
  }
  in_block_ = true;
  eof_ = false;
  return true;
}

// The current row of the block into row_; false when a value did not fit,
// with row_ holding the values that did (for FetchAlone to compare).
bool OdbcRecordset::LoadBlockRow() {
  row_.assign(columns_.size(), Value());
  reading_.assign(columns_.size(), Reading());
  last_long_ = 0;
  bool whole = true;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Column& col = columns_[i];
    const BoundColumn& b = block_[i];
    const SQLLEN ind = b.ind[at_];
    const unsigned char* p = b.data.data() + at_ * b.width;
    if (col.is_long) reading_[i].whole = true;
    if (ind == SQL_NULL_DATA) continue;
    const std::size_t room = b.ctype == SQL_C_WCHAR ? b.width - sizeof(SQLWCHAR) : b.width;
    if (b.ctype == SQL_C_SBIGINT) {
      SQLBIGINT v;
      std::memcpy(&v, p, sizeof v);
      row_[i] = Value::Integer(v);
    } else if (b.ctype == SQL_C_DOUBLE) {
      double v;
      std::memcpy(&v, p, sizeof v);
      row_[i] = Value::Real(v);
    } else if (ind == SQL_NO_TOTAL || ind < 0 || static_cast<std::size_t>(ind) > room) {
      whole = false;
      if (col.is_long) reading_[i].whole = false;
    } else if (col.is_long) {
      reading_[i].whole = false;
      reading_[i].in_block = true;  // read from the arrays, not copied
    } else if (b.ctype == SQL_C_BINARY) {
      row_[i] = Value::Binary(Bytes(p, p + ind));
    } else {
      std::vector<SQLWCHAR> units(static_cast<std::size_t>(ind) / sizeof(SQLWCHAR));
      std::memcpy(units.data(), p, units.size() * sizeof(SQLWCHAR));
      row_[i] = Value::Text(Narrow(units.data(), units.size()));
    }
  }
  return whole;
}

// Fetches the current row of the block again, alone, and reads it as without
// blocks. The row is reached with SQL_FETCH_RELATIVE from the block's start;
// a server without it is stepped back to it from the row after the block with
// SQL_FETCH_PRIOR, one row at a time (each one request). Either way the next
// block is smaller (Fetch). `expected` holds the values taken from the block,
// which the row fetched again must have.
void OdbcRecordset::FetchAlone(const std::vector<Value>& expected) {
  SQLHSTMT h = cursor_->get();
  const SQLULEN block_rows = fetched_;
  const std::size_t row = at_;
  UnbindBlock();
  block_clean_ = false;
  block_size_ = std::max<std::size_t>(1, block_size_ / 2);
  SQLRETURN rc = SQL_ERROR;
  if (!relative_refused_) {
    rc = SQLFetchScroll(h, SQL_FETCH_RELATIVE, static_cast<SQLLEN>(row));
    if (!SQL_SUCCEEDED(rc)) relative_refused_ = true;
  }
  if (!SQL_SUCCEEDED(rc)) {
    rc = SQLFetchScroll(h, SQL_FETCH_NEXT, 0);
    if (rc != SQL_NO_DATA) cursor_->Check(rc, "SQLFetchScroll");
    for (SQLULEN back = block_rows - row; back > 0; --back) {
      rc = SQLFetchScroll(h, SQL_FETCH_PRIOR, 0);
      cursor_->Check(rc, "SQLFetchScroll");
    }
  }
  cursor_->Check(rc, "SQLFetchScroll");
  row_.assign(columns_.size(), Value());
  reading_.assign(columns_.size(), Reading());
  last_long_ = 0;
  eof_ = false;
  for (std::size_t i : by_position_) {
    if (columns_[i].is_long) continue;
    row_[i] = ReadValue(columns_[i]);
    if (!expected[i].IsNull() && row_[i] != expected[i]) {
      throw Error(errc::kInternal, "The rows of " + source_ +
                                       " changed while they were read: a row read again "
                                       "has other values.");
    }
  }
}

Value OdbcRecordset::ReadValue(const Column& col) {
  SQLHSTMT h = cursor_->get();
  SQLLEN ind = 0;
  if (col.form == Form::kInteger) {
    SQLBIGINT v = 0;
    cursor_->Check(SQLGetData(h, col.position, SQL_C_SBIGINT, &v, 0, &ind), "SQLGetData");
    return ind == SQL_NULL_DATA ? Value() : Value::Integer(v);
  }
  if (col.form == Form::kReal) {
    double v = 0;
    cursor_->Check(SQLGetData(h, col.position, SQL_C_DOUBLE, &v, 0, &ind), "SQLGetData");
    return ind == SQL_NULL_DATA ? Value() : Value::Real(v);
  }
  return ReadWhole(col);
}

// The rest of a value from the driver: text or bytes, in as many calls as it takes.
Value OdbcRecordset::ReadWhole(const Column& col) {
  SQLHSTMT h = cursor_->get();
  SQLLEN ind = 0;
  if (col.form == Form::kBytes) {
    Bytes out, buf(4096);
    for (;;) {
      const SQLRETURN rc = SQLGetData(h, col.position, SQL_C_BINARY, buf.data(),
                                      static_cast<SQLLEN>(buf.size()), &ind);
      if (rc == SQL_NO_DATA) break;
      cursor_->Check(rc, "SQLGetData");
      if (ind == SQL_NULL_DATA) return Value();
      const bool more = ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > buf.size();
      const std::size_t got = more ? buf.size() : static_cast<std::size_t>(ind);
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
      if (!more) break;
      if (buf.size() < kPutPart) buf.resize(buf.size() * 2);
    }
    return Value::Binary(std::move(out));
  }
  std::vector<SQLWCHAR> units;
  std::vector<SQLWCHAR> buf(2048);
  for (;;) {
    const SQLRETURN rc = SQLGetData(h, col.position, SQL_C_WCHAR, buf.data(),
                                    static_cast<SQLLEN>(buf.size() * sizeof(SQLWCHAR)), &ind);
    if (rc == SQL_NO_DATA) break;
    cursor_->Check(rc, "SQLGetData");
    if (ind == SQL_NULL_DATA) return Value();
    const std::size_t room = buf.size() - 1;
    const bool more =
        ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) / sizeof(SQLWCHAR) > room;
    const std::size_t got = more ? room : static_cast<std::size_t>(ind) / sizeof(SQLWCHAR);
    units.insert(units.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    if (!more) break;
    if (buf.size() < kPutPart) buf.resize(buf.size() * 2);
  }
  return Value::Text(Narrow(units.data(), units.size()));
}

void OdbcRecordset::CheckLongOrder(const Column& col) {
  if (col.position < last_long_ && !session_->any_order()) {
    throw Error(errc::kNotSupported, "The driver " + session_->driver() +
                                         " reads the long columns of a row only in "
                                         "their order; \"" +
                                         col.name + "\" comes before one already read.");
  }
  last_long_ = std::max(last_long_, col.position);
}

// The next piece of a long column, straight from the driver.
Value OdbcRecordset::ReadPiece(const Column& col, Reading& r, std::size_t length) {
  SQLHSTMT h = cursor_->get();
  SQLLEN ind = 0;
  const std::size_t want = std::min(length, kMaxPiece);
  r.started = true;
  if (col.form == Form::kBytes) {
    Bytes piece(want);
    const SQLRETURN rc =
        SQLGetData(h, col.position, SQL_C_BINARY, piece.data(), static_cast<SQLLEN>(want), &ind);
    if (rc == SQL_NO_DATA) return r.done = true, Value();
    cursor_->Check(rc, "SQLGetData");
    if (ind == SQL_NULL_DATA) return r.done = true, Value();
    NoteLength(ind);
    const bool more = ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > want;
    piece.resize(more ? want : static_cast<std::size_t>(ind));
    r.done = !more;
    return Value::Binary(std::move(piece));
  }
  std::vector<SQLWCHAR> buf(want + 1);
  const SQLRETURN rc = SQLGetData(h, col.position, SQL_C_WCHAR, buf.data(),
                                  static_cast<SQLLEN>(buf.size() * sizeof(SQLWCHAR)), &ind);
  if (rc == SQL_NO_DATA) return r.done = true, Value();
  cursor_->Check(rc, "SQLGetData");
  if (ind == SQL_NULL_DATA) return r.done = true, Value();
  NoteLength(ind);
  bool more = ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) / sizeof(SQLWCHAR) > want;
  std::size_t got = more ? want : static_cast<std::size_t>(ind) / sizeof(SQLWCHAR);
  if (more && got > 0 && IsHighSurrogate(buf[got - 1])) {
    // Keep the pair together: one unit more.
    SQLWCHAR next[2] = {};
    const SQLRETURN rc2 = SQLGetData(h, col.position, SQL_C_WCHAR, next, sizeof next, &ind);
    if (rc2 != SQL_NO_DATA) {
      cursor_->Check(rc2, "SQLGetData");
      buf[got++] = next[0];
      more = ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) / sizeof(SQLWCHAR) > 1;
    } else {
      more = false;
    }
  }
  r.done = !more;
  return Value::Text(Narrow(buf.data(), got));
}

// The next piece of a value already held: text by UTF-16 units, bytes by
// bytes, a number as one piece. Like a piece from the driver, a text piece
// does not part a surrogate pair.
Value OdbcRecordset::Slice(const Value& v, Reading& r, std::size_t length) {
  if (v.IsNull() ||
      (r.started && v.kind() != Value::Kind::kText && v.kind() != Value::Kind::kBinary)) {
    r.done = true;
    return Value();
  }
  if (v.kind() == Value::Kind::kBinary) {
    const Bytes& b = v.AsBinary();
    if (r.started && r.offset >= b.size()) return r.done = true, Value();
    r.started = true;
    const std::size_t n = std::min(length, b.size() - r.offset);
    Value out = Value::Binary(Bytes(b.begin() + static_cast<std::ptrdiff_t>(r.offset),
                                    b.begin() + static_cast<std::ptrdiff_t>(r.offset + n)));
    r.offset += n;
    return out;
  }
  if (v.kind() != Value::Kind::kText) {
    r.started = true;
    return v;
  }
  const std::string& s = v.AsText();
  if (r.started && r.offset >= s.size()) return r.done = true, Value();
  r.started = true;
  std::size_t end = r.offset, units = 0;
  while (end < s.size() && units < length) {
    const unsigned char c = static_cast<unsigned char>(s[end]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    units += len == 4 ? 2 : 1;  // a pair may take the piece one unit past `length`
    end = std::min(end + len, s.size());
  }
  Value out = Value::Text(s.substr(r.offset, end - r.offset));
  r.offset = end;
  return out;
}

int OdbcRecordset::FieldIndex(std::string_view name) {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (EqualsNoCase(columns_[i].name, name)) return static_cast<int>(i);
  }
  throw Error(errc::kItemNotFound,
              "Item cannot be found in the collection corresponding to the requested name or "
              "ordinal.");
}

// The next piece of a long value held in the block arrays, cut as a piece
// from the driver is: bytes by bytes, text by UTF-16 units without parting a
// surrogate pair.
Value OdbcRecordset::BlockPiece(std::size_t index, Reading& r, std::size_t length) {
  const BoundColumn& b = block_[index];
  const unsigned char* p = b.data.data() + at_ * b.width;
  const bool text = b.ctype == SQL_C_WCHAR;
  const std::size_t size = static_cast<std::size_t>(b.ind[at_]) / (text ? sizeof(SQLWCHAR) : 1);
  if (r.started && r.offset >= size) return r.done = true, Value();
  r.started = true;
  std::size_t n = std::min(length, size - r.offset);
  if (!text) {
    Value out = Value::Binary(Bytes(p + r.offset, p + r.offset + n));
    r.offset += n;
    return out;
  }
  // One unit more than the piece, to see whether it ends inside a pair.
  std::vector<SQLWCHAR> units(std::min(n + 1, size - r.offset));
  std::memcpy(units.data(), p + r.offset * sizeof(SQLWCHAR), units.size() * sizeof(SQLWCHAR));
  if (n < units.size() && n > 0 && IsHighSurrogate(units[n - 1])) ++n;  // keep the pair
  r.offset += n;
  return Value::Text(Narrow(units.data(), n));
}

Value OdbcRecordset::GetValue(int index) {
  const Column& col = columns_.at(index);
  if (adding_) {
    const Slot& s = slots_[index];
    return (!col.is_long && s.state == Slot::State::kValue) ? s.value : Value();
  }
  if (eof_) throw NoCurrentRow();
  Reading& r = reading_[index];
  if (r.in_block) {
    Reading whole;
    return BlockPiece(static_cast<std::size_t>(index), whole,
                      std::numeric_limits<std::size_t>::max());
  }
  if (col.is_long && !r.whole) {
    if (r.started) {
      throw Error(errc::kNotSupported,
                  "The value of \"" + col.name + "\" has been read in part with GetChunk already.");
    }
    CheckLongOrder(col);
    row_[index] = ReadWhole(col);
    r.whole = true;
  }
  return row_[index];
}

Value OdbcRecordset::GetChunk(int index, long length) {
  if (eof_) throw NoCurrentRow();
  if (length <= 0) throw BadArgument();
  const Column& col = columns_.at(index);
  Reading& r = reading_[index];
  if (r.done) return Value();
  if (r.in_block)
    return BlockPiece(static_cast<std::size_t>(index), r, static_cast<std::size_t>(length));
  if (!col.is_long || r.whole) return Slice(row_[index], r, static_cast<std::size_t>(length));
  if (!r.started) CheckLongOrder(col);
  return ReadPiece(col, r, static_cast<std::size_t>(length));
}

// --------------------------------------------------------------------------
// Adding rows

void OdbcRecordset::AddNew() {
  if (!writable_) {
    throw Error(errc::kNotSupported,
                "Current Recordset does not support updating. This may be a limitation of the "
                "provider, or of the selected locktype.");
  }
  if (adding_) Update();  // a row begun before is stored first
  ResetRow();
  adding_ = true;
}

// A plain value cannot join a row whose sending has begun. Rather than store
// the row without it, the row is given up.
void OdbcRecordset::TooLate(const Column& col) {
  AbandonRow();
  throw Error(errc::kNotSupported,
              "The value of \"" + col.name +
                  "\" came after the row had begun to be sent with its long value, so the row "
                  "was given up. Set the other values of a row before appending its long "
                  "values.");
}

void OdbcRecordset::SetValue(int index, const Value& value) {
  if (!adding_) {
    throw Error(errc::kNotSupported,
                "The row must be begun with AddNew before its values are set.");
  }
  const Column& col = columns_.at(index);
  Slot& slot = slots_[index];
  if (sending_ && (!col.is_long || slot.live || asked_ == static_cast<std::size_t>(index))) {
    TooLate(col);
  }
  ClearSlot(slot);
  slot.state = Slot::State::kValue;
  if (!col.is_long) {
    slot.value = value;
    return;
  }
  switch (value.kind()) {
    case Value::Kind::kNull:
      slot.is_null = true;
      break;
    case Value::Kind::kInteger:
      Hold(slot, col, Value::Text(std::to_string(value.AsInteger())), slot.units, slot.bytes);
      break;
    case Value::Kind::kReal:
      Hold(slot, col, Value::Text(RealText(value.AsReal())), slot.units, slot.bytes);
      break;
    default:
      Hold(slot, col, value, slot.units, slot.bytes);
  }
  slot.odd.Finish(slot.units);
  slot.odd_byte = false;
}

// Converts `piece` for the column: character data as UTF-16 units (a Binary
// piece read as UTF-16LE), byte data as bytes (a Text piece as its UTF-16LE
// bytes).
void OdbcRecordset::Hold(Slot& slot, const Column& col, const Value& piece, std::u16string& units,
                         Bytes& bytes) {
  if (piece.kind() == Value::Kind::kBinary) {
    const Bytes& b = piece.AsBinary();
    if (col.form == Form::kBytes) {
      bytes.insert(bytes.end(), b.begin(), b.end());
    } else {
      slot.odd.Append(b.data(), b.size(), units);
      if (b.size() % 2 == 1) slot.odd_byte = !slot.odd_byte;
    }
  } else if (piece.kind() == Value::Kind::kText) {
    if (col.form == Form::kBytes) {
      const std::string le = Utf8ToUtf16Le(piece.AsText());
      bytes.insert(bytes.end(), le.begin(), le.end());
    } else {
      units += Wide(piece.AsText());
    }
  } else {
    throw Error(3001, "AppendChunk takes a piece of text or bytes.");
  }
}

void OdbcRecordset::AppendChunk(int index, const Value& piece) {
  if (!adding_) {
    throw Error(errc::kNotSupported,
                "The row must be begun with AddNew before pieces are appended.");
  }
  if (piece.IsNull()) return;
  const Column& col = columns_.at(index);
  Slot& slot = slots_[index];
  if (!col.is_long && sending_) TooLate(col);
  if (slot.state != Slot::State::kPieces) {  // the first piece replaces what was set
    ClearSlot(slot);
    slot.state = Slot::State::kPieces;
  }
  try {
    // With every other value set, the row is sent before its first piece is
    // held, and the piece goes to the driver at once.
    if (col.is_long && !sending_ && !session_->length_first() && HeldBytes(slot) == 0 &&
        PlainValuesSet()) {
      Send(/*streaming=*/true);
    }
    if (col.is_long && sending_ && asked_ == static_cast<std::size_t>(index)) {
      PutPiece(slot, col, piece);
      return;
    }
    const std::size_t before = HeldBytes(slot);
    Hold(slot, col, piece, slot.units, slot.bytes);
    if (!col.is_long) return;
    held_ += HeldBytes(slot) - before;
    if (!sending_ && !session_->length_first() &&
        (PlainValuesSet() || held_ > kMaxHeldBeforeSend)) {
      Send(/*streaming=*/true);
      if (sending_ && asked_ == static_cast<std::size_t>(index)) PutHeld(slot, col);
    }
  } catch (...) {
    AbandonRow();
    throw;
  }
}

bool OdbcRecordset::PlainValuesSet() const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Column& c = columns_[i];
    if (!c.is_long && !FilledByServer(c) && slots_[i].state == Slot::State::kUnset) {
      return false;
    }
  }
  return true;
}

void OdbcRecordset::Update() {
  if (!adding_) return;
  try {
    if (!sending_) Send(/*streaming=*/false);
    if (sending_) Finish();
  } catch (...) {
    AbandonRow();
    throw;
  }
  ResetRow();
  adding_ = false;
}

void OdbcRecordset::Prepare(const std::vector<bool>& included) {
  if (!insert_) {
    insert_ = std::make_unique<Statement>(session_);
  } else {
    SQLFreeStmt(insert_->get(), SQL_RESET_PARAMS);
  }
  std::string names, marks;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (!included[i]) continue;
    if (!names.empty()) names += ", ", marks += ", ";
    names += session_->QuoteName(columns_[i].name);
    marks += "?";
  }
  std::u16string sql =
      Wide(names.empty() ? "INSERT INTO " + source_ + " DEFAULT VALUES"
                         : "INSERT INTO " + source_ + " (" + names + ") VALUES (" + marks + ")");
  prepared_.clear();
  for (Param& p : params_) p.bound = false;
  insert_->Check(SQLPrepareW(insert_->get(), Sql(sql), static_cast<SQLINTEGER>(sql.size())),
                 "SQLPrepare");
  prepared_ = included;
}

// Binds the row and executes the INSERT. Streaming, every long column is
// data-at-execution and the driver then asks for them one by one; otherwise
// every value is bound whole.
void OdbcRecordset::Send(bool streaming) {
  std::vector<bool> included(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    included[i] = slots_[i].state != Slot::State::kUnset || !FilledByServer(columns_[i]);
  }
  if (!insert_ || included != prepared_) Prepare(included);
  SQLUSMALLINT param = 1;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (included[i]) Bind(i, param++, streaming);
  }
  SQLRETURN rc = SQLExecute(insert_->get());
  if (rc == SQL_NEED_DATA) {
    SQLPOINTER token = nullptr;
    rc = SQLParamData(insert_->get(), &token);
    if (rc == SQL_NEED_DATA) {
      sending_ = true;
      asked_ = SlotFor(token);
      return;
    }
  }
  if (rc != SQL_NO_DATA) insert_->Check(rc, "SQLExecute");
}

std::size_t OdbcRecordset::SlotFor(SQLPOINTER token) const {
  const std::uintptr_t n = reinterpret_cast<std::uintptr_t>(token);
  if (n == 0 || n > columns_.size()) {
    throw Error(errc::kInternal, "The driver " + session_->driver() +
                                     " asked for data of a parameter it was not given.");
  }
  return static_cast<std::size_t>(n - 1);
}

void OdbcRecordset::Bind(std::size_t index, SQLUSMALLINT param, bool streaming) {
  const Column& col = columns_[index];
  Slot& s = slots_[index];
  Param& p = params_[index];
  const bool character = col.form != Form::kBytes;
  SQLSMALLINT ctype = SQL_C_WCHAR;
  SQLPOINTER data = &p.i64;

  if (col.is_long && streaming) {
    p.ind = SQL_DATA_AT_EXEC;
    ctype = character ? SQL_C_WCHAR : SQL_C_BINARY;
    data = AsPointer(index + 1);  // the token SQLParamData returns for it
  } else if (s.state == Slot::State::kUnset || s.is_null ||
             (s.state == Slot::State::kValue && !col.is_long && s.value.IsNull())) {
    p.ind = SQL_NULL_DATA;
    if (p.bound) return;  // NULL goes through the indicator, whatever the binding
    ctype = col.form == Form::kInteger ? SQL_C_SBIGINT
            : col.form == Form::kReal  ? SQL_C_DOUBLE
            : character                ? SQL_C_WCHAR
                                       : SQL_C_BINARY;
  } else if (s.state == Slot::State::kPieces || col.is_long) {
    if (character) {
      s.odd.Finish(s.units);
      s.odd_byte = false;
      p.wbuf = std::move(s.units);
      data = p.wbuf.data();
      p.ind = static_cast<SQLLEN>(p.wbuf.size() * sizeof(char16_t));
    } else {
      ctype = SQL_C_BINARY;
      p.bbuf = std::move(s.bytes);
      data = p.bbuf.data();
      p.ind = static_cast<SQLLEN>(p.bbuf.size());
    }
    s.units.clear();
    s.bytes.clear();
  } else {
    const Value& v = s.value;
    switch (v.kind()) {
      case Value::Kind::kInteger:
        ctype = SQL_C_SBIGINT;
        p.i64 = v.AsInteger();
        p.ind = 0;
        break;
      case Value::Kind::kReal:
        ctype = SQL_C_DOUBLE;
        p.f64 = v.AsReal();
        data = &p.f64;
        p.ind = 0;
        break;
      case Value::Kind::kText:
      case Value::Kind::kBinary:
        // Into the buffers kept from row to row, so that their address stays.
        if (character) {
          p.wbuf.clear();
          if (v.kind() == Value::Kind::kText) {
            p.wbuf += Wide(v.AsText());
          } else {
            Utf16LeUnits units;
            units.Append(v.AsBinary().data(), v.AsBinary().size(), p.wbuf);
            units.Finish(p.wbuf);
          }
          data = p.wbuf.data();
          p.ind = static_cast<SQLLEN>(p.wbuf.size() * sizeof(char16_t));
        } else {
          ctype = SQL_C_BINARY;
          if (v.kind() == Value::Kind::kText) {
            const std::string le = Utf8ToUtf16Le(v.AsText());
            p.bbuf.assign(le.begin(), le.end());
          } else {
            p.bbuf.assign(v.AsBinary().begin(), v.AsBinary().end());
          }
          data = p.bbuf.data();
          p.ind = static_cast<SQLLEN>(p.bbuf.size());
        }
        break;
      default:
        p.ind = SQL_NULL_DATA;
        break;
    }
  }
  // A value longer than the column goes as it is, for the server to refuse
  // rather than for the driver to cut short.
  SQLULEN size = col.type.column_size;
  if (ctype == SQL_C_WCHAR && p.ind > 0) {
    size = std::max<SQLULEN>(size, static_cast<SQLULEN>(p.ind) / sizeof(char16_t));
  } else if (ctype == SQL_C_BINARY && p.ind > 0) {
    size = std::max<SQLULEN>(size, static_cast<SQLULEN>(p.ind));
  }
  if (p.bound && p.ctype == ctype && p.data == data && p.size >= size) return;
  insert_->Check(
      SQLBindParameter(insert_->get(), param, SQL_PARAM_INPUT, ctype,
                       static_cast<SQLSMALLINT>(col.type.sql_type), size,
                       static_cast<SQLSMALLINT>(col.type.decimal_digits), data, 0, &p.ind),
      "SQLBindParameter");
  p.bound = true;
  p.ctype = ctype;
  p.size = size;
  p.data = data;
}

void OdbcRecordset::PutData(const void* data, std::size_t bytes) {
  insert_->Check(SQLPutData(insert_->get(), const_cast<void*>(data), static_cast<SQLLEN>(bytes)),
                 "SQLPutData");
}

void OdbcRecordset::PutPiece(Slot& slot, const Column& col, const Value& piece) {
  if constexpr (std::endian::native == std::endian::little) {
    // Bytes of whole UTF-16LE code units are the wide characters themselves.
    if (col.form != Form::kBytes && piece.kind() == Value::Kind::kBinary && !slot.odd_byte &&
        piece.AsBinary().size() % 2 == 0) {
      slot.live = true;
      if (!piece.AsBinary().empty()) {
        PutData(piece.AsBinary().data(), piece.AsBinary().size());
        slot.put_any = true;
      }
      return;
    }
  }
  std::u16string units;
  Bytes bytes;
  Hold(slot, col, piece, units, bytes);
  slot.live = true;
  if (!units.empty()) {
    PutData(units.data(), units.size() * sizeof(char16_t));
    slot.put_any = true;
  } else if (!bytes.empty()) {
    PutData(bytes.data(), bytes.size());
    slot.put_any = true;
  }
}

void OdbcRecordset::PutHeld(Slot& slot, const Column& col) {
  slot.live = true;
  if (col.form == Form::kBytes) {
    for (std::size_t at = 0; at < slot.bytes.size(); at += kPutPart) {
      PutData(slot.bytes.data() + at, std::min(kPutPart, slot.bytes.size() - at));
      slot.put_any = true;
    }
  } else {
    const std::size_t part = kPutPart / sizeof(char16_t);
    for (std::size_t at = 0; at < slot.units.size(); at += part) {
      PutData(slot.units.data() + at, std::min(part, slot.units.size() - at) * sizeof(char16_t));
      slot.put_any = true;
    }
  }
  held_ -= std::min(held_, HeldBytes(slot));
  std::u16string().swap(slot.units);
  Bytes().swap(slot.bytes);
}

// The last of a value the driver asked for: an odd byte still held, or an
// empty value when no piece had any data.
void OdbcRecordset::PutEnd(Slot& slot, const Column& col) {
  if (col.form != Form::kBytes) {
    std::u16string last;
    slot.odd.Finish(last);
    slot.odd_byte = false;
    if (!last.empty()) {
      PutData(last.data(), last.size() * sizeof(char16_t));
      slot.put_any = true;
    }
  }
  if (!slot.put_any) {
    static const char16_t kNothing[1] = {};
    PutData(kNothing, 0);
  }
}

// Gives the driver every value it still asks for, until the row is stored.
void OdbcRecordset::Finish() {
  while (sending_) {
    Slot& slot = slots_[asked_];
    const Column& col = columns_[asked_];
    if (!slot.live && (slot.state == Slot::State::kUnset || slot.is_null)) {
      insert_->Check(SQLPutData(insert_->get(), nullptr, SQL_NULL_DATA), "SQLPutData");
    } else {
      if (!slot.live) PutHeld(slot, col);
      PutEnd(slot, col);
    }
    SQLPOINTER token = nullptr;
    const SQLRETURN rc = SQLParamData(insert_->get(), &token);
    if (rc == SQL_NEED_DATA) {
      asked_ = SlotFor(token);
      continue;
    }
    sending_ = false;
    if (rc != SQL_NO_DATA) insert_->Check(rc, "SQLParamData");
  }
}

void OdbcRecordset::ResetRow() {
  for (Slot& s : slots_) s = Slot();
  held_ = 0;
  sending_ = false;
}

// A row begun and not stored is given up; one half sent is cancelled, so that
// no part of it is stored.
void OdbcRecordset::AbandonRow() noexcept {
  if (sending_ && insert_) SQLCancel(insert_->get());
  ResetRow();
  adding_ = false;
}

std::unique_ptr<RecordsetImpl> OdbcConnection::OpenRecordset(std::string_view source,
                                                             int cursor_type, int lock_type) {
  return std::make_unique<OdbcRecordset>(session_, source, cursor_type, lock_type);
}

}  // namespace

std::vector<std::string> InstalledDrivers() {
  std::vector<std::string> out;
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return out;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  std::vector<SQLWCHAR> name(512), attrs(2048);
  SQLSMALLINT name_len = 0, attrs_len = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  while (SQL_SUCCEEDED(SQLDriversW(env, direction, name.data(),
                                   static_cast<SQLSMALLINT>(name.size()), &name_len, attrs.data(),
                                   static_cast<SQLSMALLINT>(attrs.size()), &attrs_len))) {
    direction = SQL_FETCH_NEXT;
    out.push_back(Narrow(name.data(), std::min<std::size_t>(name_len, name.size() - 1)));
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return out;
}

std::unique_ptr<ConnectionImpl> OpenOdbcText(std::string_view text, std::string_view user,
                                             std::string_view password) {
  const std::optional<OdbcTarget> target = PassThroughTarget(text, user, password);
  if (!target) return nullptr;
  return std::make_unique<OdbcConnection>(*target);
}

std::unique_ptr<ConnectionImpl> OpenOdbcProvider(const ConnectionString& cs) {
  const std::optional<std::string> provider = cs.Get("Provider");
  if (provider && IsSqlServerProvider(*provider)) {
    const std::optional<SqlServerDriver> driver = ChooseSqlServerDriver(InstalledDrivers());
    if (!driver) {
      throw Error(errc::kProviderNotFound,
                  "No ODBC driver for SQL Server is registered with the driver manager: install "
                  "FreeTDS (Debian package tdsodbc) or ODBC Driver 18 for SQL Server.");
    }
    return std::make_unique<OdbcConnection>(TranslateAdoToOdbc(cs, *driver));
  }
  return nullptr;
}

}  // namespace qel::db::odbc
