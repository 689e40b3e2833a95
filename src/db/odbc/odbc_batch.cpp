// Rows kept for UpdateBatch (adLockBatchOptimistic) and sent with multi-row
// INSERTs: one request for up to kMaxRowsPerInsert rows, each statement run
// directly with its parameters bound (through FreeTDS one sp_executesql), so
// that a batch costs no prepare of its own.
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "db/odbc/odbc_recordset.h"

namespace qel::db::odbc {

namespace {

// The server's limits on one statement: 1000 rows in a VALUES list and 2100
// parameters in a request, two of which sp_executesql takes for itself.
constexpr std::size_t kMaxRowsPerInsert = 1000;
constexpr std::size_t kMaxParams = 2098;

}  // namespace

std::vector<bool> OdbcRecordset::Included() const {
  std::vector<bool> included(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    included[i] = slots_[i].state != Slot::State::kUnset || !FilledByServer(columns_[i]);
  }
  return included;
}

// The value of column `index` of the row being added, as Bind would bind it
// whole.
OdbcRecordset::KeptValue OdbcRecordset::Kept(std::size_t index) {
  const Column& col = columns_[index];
  Slot& s = slots_[index];
  const bool character = col.form != Form::kBytes;
  KeptValue k;
  if (s.state == Slot::State::kUnset || s.is_null ||
      (s.state == Slot::State::kValue && !col.is_long && s.value.IsNull())) {
    k.ind = SQL_NULL_DATA;
    k.ctype = col.form == Form::kInteger ? SQL_C_SBIGINT
              : col.form == Form::kReal  ? SQL_C_DOUBLE
              : character                ? SQL_C_WCHAR
                                         : SQL_C_BINARY;
  } else if (s.state == Slot::State::kPieces || col.is_long) {
    if (character) {
      s.odd.Finish(s.units);
      s.odd_byte = false;
      k.wbuf = std::move(s.units);
      k.ind = static_cast<SQLLEN>(k.wbuf.size() * sizeof(char16_t));
    } else {
      k.ctype = SQL_C_BINARY;
      k.bbuf = std::move(s.bytes);
      k.ind = static_cast<SQLLEN>(k.bbuf.size());
    }
    s.units.clear();
    s.bytes.clear();
  } else {
    const Value& v = s.value;
    switch (v.kind()) {
      case Value::Kind::kInteger:
        k.ctype = SQL_C_SBIGINT;
        k.i64 = v.AsInteger();
        k.ind = 0;
        break;
      case Value::Kind::kReal:
        k.ctype = SQL_C_DOUBLE;
        k.f64 = v.AsReal();
        k.ind = 0;
        break;
      case Value::Kind::kText:
      case Value::Kind::kBinary:
        if (character) {
          if (v.kind() == Value::Kind::kText) {
            k.wbuf = Wide(v.AsText());
          } else {
            Utf16LeUnits units;
            units.Append(v.AsBinary().data(), v.AsBinary().size(), k.wbuf);
            units.Finish(k.wbuf);
          }
          k.ind = static_cast<SQLLEN>(k.wbuf.size() * sizeof(char16_t));
        } else {
          k.ctype = SQL_C_BINARY;
          if (v.kind() == Value::Kind::kText) {
            const std::string le = Utf8ToUtf16Le(v.AsText());
            k.bbuf.assign(le.begin(), le.end());
          } else {
            k.bbuf = v.AsBinary();
          }
          k.ind = static_cast<SQLLEN>(k.bbuf.size());
        }
        break;
      default:
        k.ind = SQL_NULL_DATA;
        break;
    }
  }
  // A value longer than the column goes as it is, for the server to refuse.
  k.size = col.type.column_size;
  if (k.ctype == SQL_C_WCHAR && k.ind > 0) {
    k.size = std::max<SQLULEN>(k.size, static_cast<SQLULEN>(k.ind) / sizeof(char16_t));
  } else if (k.ctype == SQL_C_BINARY && k.ind > 0) {
    k.size = std::max<SQLULEN>(k.size, static_cast<SQLULEN>(k.ind));
  }
  // An empty buffer still needs an address the driver may read.
  if (k.ctype == SQL_C_WCHAR && k.wbuf.empty()) k.wbuf.reserve(1);
  if (k.ctype == SQL_C_BINARY && k.bbuf.empty()) k.bbuf.reserve(1);
  return k;
}

void OdbcRecordset::KeepRow() {
  std::vector<bool> included = Included();
  // Rows of one INSERT name the same columns: those kept before go first.
  if (!kept_.empty() && included != kept_included_) UpdateBatch();
  std::vector<KeptValue> row;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (included[i]) row.push_back(Kept(i));
  }
  kept_.push_back(std::move(row));
  kept_included_ = std::move(included);
}

void OdbcRecordset::UpdateBatch() {
  if (adding_) Update();  // a row begun goes with the others
  if (kept_.empty()) return;
  const std::size_t per_row = kept_.front().size();
  const std::size_t rows_per_insert =
      per_row == 0 ? 1 : std::clamp<std::size_t>(kMaxParams / per_row, 1, kMaxRowsPerInsert);
  try {
    for (std::size_t first = 0; first < kept_.size(); first += rows_per_insert) {
      SendKept(first, std::min(rows_per_insert, kept_.size() - first));
    }
  } catch (...) {
    kept_.clear();
    throw;
  }
  kept_.clear();
}

void OdbcRecordset::SendKept(std::size_t first, std::size_t count) {
  std::string names, marks;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (!kept_included_[i]) continue;
    if (!names.empty()) names += ", ", marks += ", ";
    names += session_->QuoteName(columns_[i].name);
    marks += "?";
  }
  std::string sql;
  if (names.empty()) {
    sql = "INSERT INTO " + source_ + " DEFAULT VALUES";
    for (std::size_t r = 1; r < count; ++r) sql += "; INSERT INTO " + source_ + " DEFAULT VALUES";
  } else {
    sql = "INSERT INTO " + source_ + " (" + names + ") VALUES ";
    for (std::size_t r = 0; r < count; ++r) sql += (r == 0 ? "(" : ", (") + marks + ")";
  }
  Statement st(session_);
  SQLUSMALLINT param = 1;
  for (std::size_t r = first; r < first + count; ++r) {
    std::size_t v = 0;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (!kept_included_[i]) continue;
      KeptValue& k = kept_[r][v++];
      const Column& col = columns_[i];
      st.Check(
          SQLBindParameter(st.get(), param++, SQL_PARAM_INPUT, k.ctype,
                           static_cast<SQLSMALLINT>(col.type.sql_type), k.size,
                           static_cast<SQLSMALLINT>(col.type.decimal_digits), k.data(), 0, &k.ind),
          "SQLBindParameter");
    }
  }
  SQLRETURN rc = st.ExecDirect(sql);
  if (rc == SQL_NO_DATA) return;
  st.Check(rc, "SQLExecDirect");
  while ((rc = SQLMoreResults(st.get())) != SQL_NO_DATA) st.Check(rc, "SQLMoreResults");
}

}  // namespace qel::db::odbc
