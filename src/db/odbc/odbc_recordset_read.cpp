#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "db/adodb.h"
#include "db/connection_string.h"
#include "db/odbc/odbc_recordset.h"
#include "db/odbc/odbc_session.h"
#include "db/odbc/odbc_types.h"

namespace qel::db::odbc {

namespace {

Error BadArgument() {
  return Error(3001,
               "Arguments are of the wrong type, are out of acceptable range, or are in conflict "
               "with one another.");
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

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

}  // namespace

OdbcRecordset::OdbcRecordset(std::shared_ptr<Session> session, std::string_view source,
                             int cursor_type, int lock_type)
    : session_(std::move(session)),
      source_(source),
      writable_(lock_type != adLockReadOnly),
      batch_(lock_type == adLockBatchOptimistic) {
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
      // An empty vector's data() may be null, which memcpy must not get.
      if (!units.empty()) std::memcpy(units.data(), p, units.size() * sizeof(SQLWCHAR));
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
  if (!units.empty()) {  // an empty vector's data() may be null
    std::memcpy(units.data(), p + r.offset * sizeof(SQLWCHAR), units.size() * sizeof(SQLWCHAR));
  }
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

}  // namespace qel::db::odbc
