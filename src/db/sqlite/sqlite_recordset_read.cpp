#include <algorithm>
#include <limits>
#include <utility>

#include "db/connection_string.h"
#include "db/sqlite/sqlite_connection.h"
#include "db/sqlite/sqlite_provider.h"
#include "db/sqlite/sqlite_recordset.h"
#include "db/sqlite/sqlite_select.h"

namespace qel::db::sqlite {

SqliteRecordset::SqliteRecordset(SqliteConnection& conn, std::string_view table, bool writable,
                                 const SelectQuery* query)
    : conn_(conn), db_(conn.db()) {
  std::string_view source = table;
  std::string list = "*";
  if (query != nullptr) {
    source = query->table;
    list.clear();
    for (const std::string& c : query->columns) list += (list.empty() ? "" : ", ") + QuoteColumn(c);
    condition_ = query->Condition();
    if (!query->order_by.empty()) order_by_ = QuoteColumn(query->order_by);
  }
  // The column list, with declared types, comes from the table itself; an
  // unknown table or column fails here with the engine's own text.
  {
    Stmt probe(db_, "SELECT " + list + " FROM " + QuoteIdentifier(source) + " LIMIT 0");
    // A step makes the engine check its schema against the file, so that a
    // change made through another connection (a nested run) is seen here.
    probe.Step();
    sqlite3_stmt* st = probe.get();
    const int n = sqlite3_column_count(st);
    for (int i = 0; i < n; ++i) {
      const char* decl = sqlite3_column_decltype(st, i);
      Column c;
      c.name = sqlite3_column_name(st, i);
      c.ado_type = SqliteDeclaredTypeToAdo(decl ? decl : "");
      c.is_long = IsLongType(c.ado_type);
      c.is_text = IsCharacterType(c.ado_type);
      columns_.push_back(std::move(c));
    }
    const char* table = sqlite3_column_table_name(st, 0);
    table_ = table ? table : std::string(source);
  }
  {
    // A view is read as itself, not as the table its first column comes from.
    Stmt kind(db_, "SELECT name FROM sqlite_master WHERE type = 'view' AND name = ?1");
    kind.Bind(1, std::string(source));
    if (kind.Step()) {
      view_ = true;
      table_ = ColumnText(kind.get(), 0);
    }
  }
  // Rows in an order of their own come from one statement, as a view's do.
  if (!order_by_.empty()) view_ = true;

  PlanKey();
  row_.resize(columns_.size());
  whole_.resize(columns_.size());
  raw_.resize(columns_.size());
  chunks_.resize(columns_.size());

  if (writable) {
    std::string names, params;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      names += (i ? ", " : "") + QuoteIdentifier(columns_[i].name);
      params += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    insert_ = Stmt(
        db_, "INSERT INTO " + QuoteIdentifier(table_) + " (" + names + ") VALUES (" + params + ")");
    new_row_.resize(columns_.size());
  }
  Fetch(true);
  conn_.Register(this);
}

void SqliteRecordset::PlanKey() {
  if (view_) {
    // A view has no key to seek: its rows come from one statement over it,
    // stepped from the first row to the last. It is not given up when the
    // connection writes (ReleaseReads), as a key's statement is: the writes
    // made meanwhile on the connection commit when it ends, at the view's
    // last row or when the recordset closes.
    has_rowid_ = false;
    std::string list;
    for (const Column& c : columns_) list += (list.empty() ? "" : ", ") + QuoteIdentifier(c.name);
    std::string sql = "SELECT " + list + " FROM " + QuoteIdentifier(table_);
    if (!condition_.empty()) sql += " WHERE " + condition_;
    if (!order_by_.empty()) sql += " ORDER BY " + order_by_;
    next_ = Stmt(db_, sql);
    return;
  }
  {
    Stmt kind(db_, "SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = ?1");
    kind.Bind(1, table_);
    has_rowid_ = !(kind.Step() && sqlite3_column_int(kind.get(), 0) != 0);
  }
  if (has_rowid_) {
    // A declared column of the same name hides the rowid under that name.
    std::vector<std::string> declared;
    Stmt info(db_, "SELECT name FROM pragma_table_xinfo(?1, 'main')");
    info.Bind(1, table_);
    while (info.Step()) declared.push_back(ColumnText(info.get(), 0));
    for (const char* alias : {"rowid", "oid", "_rowid_"}) {
      if (std::none_of(declared.begin(), declared.end(),
                       [&](const std::string& d) { return EqualsNoCase(d, alias); })) {
        key_columns_.push_back({alias, "", false});
        break;
      }
    }
    if (key_columns_.empty()) {
      throw Error(errc::kNotSupported,
                  "Table \"" + table_ +
                      "\" cannot be read: its columns named rowid, oid and _rowid_ hide every "
                      "name of the row number that the embedded provider reads rows by. Rename "
                      "one of those columns.");
    }
  } else {
    // The primary key, in the order, collations and directions of its index.
    Stmt pk(db_,
            "SELECT x.name, x.coll, x.desc FROM pragma_index_list(?1, 'main') AS l, "
            "pragma_index_xinfo(l.name, 'main') AS x WHERE l.origin = 'pk' AND x.key = 1 "
            "ORDER BY x.seqno");
    pk.Bind(1, table_);
    while (pk.Step()) {
      key_columns_.push_back(
          {ColumnText(pk.get(), 0), ColumnText(pk.get(), 1), sqlite3_column_int(pk.get(), 2) != 0});
    }
    if (key_columns_.empty()) {
      throw Error(errc::kNotSupported, "Table \"" + table_ +
                                           "\" has no rowid and no primary key that the "
                                           "embedded provider could read its rows by.");
    }
  }

  std::string select = "SELECT ";
  std::string order;
  for (std::size_t k = 0; k < key_columns_.size(); ++k) {
    const KeyColumn& key = key_columns_[k];
    select += (k ? ", " : "") + QuoteIdentifier(key.name);
    order += (k ? ", " : "") + QuoteIdentifier(key.name);
    if (!key.collation.empty()) order += " COLLATE " + QuoteIdentifier(key.collation);
    if (key.descending) order += " DESC";
  }
  for (const Column& c : columns_) {
    select += ", ";
    select += c.is_long ? "typeof(" + QuoteIdentifier(c.name) + ")" : QuoteIdentifier(c.name);
  }
  select += " FROM " + QuoteIdentifier(table_);

  // Rows after the current one in the key's order. One direction throughout
  // is one comparison of row values, which the key's index answers at once;
  // mixed directions are spelt out column by column.
  auto param = [&](std::size_t k) {
    std::string p = "?" + std::to_string(k + 1);
    if (!key_columns_[k].collation.empty()) {
      p += " COLLATE " + QuoteIdentifier(key_columns_[k].collation);
    }
    return p;
  };
  const bool uniform =
      std::all_of(key_columns_.begin(), key_columns_.end(),
                  [&](const KeyColumn& k) { return k.descending == key_columns_[0].descending; });
  std::string after;
  if (uniform) {
    std::string names, params;
    for (std::size_t k = 0; k < key_columns_.size(); ++k) {
      names += (k ? ", " : "") + QuoteIdentifier(key_columns_[k].name);
      params += (k ? ", " : "") + param(k);
    }
    after = "(" + names + ") " + (key_columns_[0].descending ? "<" : ">") + " (" + params + ")";
  } else {
    for (std::size_t k = 0; k < key_columns_.size(); ++k) {
      after += k ? " OR (" : "(";
      for (std::size_t e = 0; e < k; ++e) {
        after += QuoteIdentifier(key_columns_[e].name) + " = " + param(e) + " AND ";
      }
      after += QuoteIdentifier(key_columns_[k].name) +
               (key_columns_[k].descending ? " < " : " > ") + param(k) + ")";
    }
  }
  // A key range's condition restricts the walk, which stays in the key's order:
  // the step to the next row seeks by the key, never by an index on the
  // condition's column ("+" keeps the engine from choosing one), so that
  // each step is as short as a table's.
  const std::string also = condition_.empty() ? "" : " AND (+" + condition_ + ")";
  first_ = Stmt(db_, select + (condition_.empty() ? "" : " WHERE " + condition_) + " ORDER BY " +
                         order + " LIMIT 1");
  next_ = Stmt(db_, select + " WHERE (" + after + ")" + also + " ORDER BY " + order + " LIMIT 1");
  key_.resize(key_columns_.size());
}

std::string SqliteRecordset::KeyEquals() const {
  std::string where;
  for (std::size_t k = 0; k < key_columns_.size(); ++k) {
    where +=
        (k ? " AND " : "") + QuoteIdentifier(key_columns_[k].name) + " = ?" + std::to_string(k + 1);
    if (!key_columns_[k].collation.empty()) {
      where += " COLLATE " + QuoteIdentifier(key_columns_[k].collation);
    }
  }
  return where;
}

void SqliteRecordset::BindKey(sqlite3_stmt* st, int first) const {
  for (std::size_t k = 0; k < key_.size(); ++k) {
    BindValue(st, first + static_cast<int>(k), key_[k]);
  }
}

SqliteRecordset::~SqliteRecordset() {
  ReleaseReads();
  conn_.Unregister(this);
}

void SqliteRecordset::CloseBlob() {
  sqlite3_blob_close(blob_);
  blob_ = nullptr;
}

void SqliteRecordset::EndFetch() {
  if (fetched_by_ != nullptr) fetched_by_->Reset();
  fetched_by_ = nullptr;
}

void SqliteRecordset::ReleaseReads() {
  CloseBlob();
  if (!view_) EndFetch();
}

void SqliteRecordset::MoveNext() {
  if (eof_) throw NoCurrentRow();
  Fetch(false);
}

void SqliteRecordset::Close() {
  ReleaseReads();
  first_ = Stmt();
  next_ = Stmt();
  insert_ = Stmt();
}

int SqliteRecordset::FieldIndex(std::string_view name) {
  // Callers nearly always spell the name as the table does, and the engine
  // allows no two names that differ in case only: the exact match first.
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].name == name) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (EqualsNoCase(columns_[i].name, name)) return static_cast<int>(i);
  }
  throw Error(errc::kItemNotFound,
              "Item cannot be found in the collection corresponding to the requested name or "
              "ordinal.");
}

Value SqliteRecordset::GetValue(int index) {
  if (adding_) return new_row_[index].value;
  if (eof_) throw NoCurrentRow();
  if (!columns_[index].is_long) return row_[index];
  if (row_[index].IsNull()) return Value();
  if (view_) return raw_[index];
  Stmt st(db_, "SELECT " + QuoteIdentifier(columns_[index].name) + " FROM " +
                   QuoteIdentifier(table_) + " WHERE " + KeyEquals());
  BindKey(st.get(), 1);
  return st.Step() ? ColumnValue(st.get(), 0) : Value();
}

Value SqliteRecordset::WholeLongValue(int index) {
  if (!whole_[index].IsNull()) return whole_[index];
  Value v = GetValue(index);
  // As through a blob handle: the bytes of a text column are its text, and a
  // text in a byte column is handed out as its wide form.
  if (columns_[index].is_text && v.kind() == Value::Kind::kBinary) {
    const Bytes& b = v.AsBinary();
    v = Value::Text(std::string(b.begin(), b.end()));
  } else if (!columns_[index].is_text && v.kind() == Value::Kind::kText) {
    const std::string wide = Utf8ToUtf16Le(v.AsText());
    v = Value::Binary(Bytes(wide.begin(), wide.end()));
  }
  whole_[index] = v;
  return v;
}

Value SqliteRecordset::GetChunk(int index, long length) {
  if (eof_) throw NoCurrentRow();
  if (length < 0)
    throw Error(3001,
                "Arguments are of the wrong type, are out of acceptable "
                "range, or are in conflict with one another.");
  const Column& col = columns_[index];
  Chunk& ch = chunks_[index];
  if (ch.done) return Value();
  if (!col.is_long || (!has_rowid_ && !row_[index].IsNull())) {
    // A plain value already fetched with the row, or a long value read whole,
    // handed out in pieces.
    const Value v = col.is_long ? WholeLongValue(index) : row_[index];
    if (v.IsNull()) {
      ch.done = true;
      return Value();
    }
    if (ch.started && ch.offset >= ValueSize(v)) {
      ch.done = true;
      return Value();
    }
    ch.started = true;
    return Slice(v, ch, static_cast<std::size_t>(length));
  }
  if (row_[index].IsNull()) {  // typeof() said 'null'
    ch.done = true;
    return Value();
  }
  if (ch.started && ch.offset >= ch.size) {
    ch.done = true;
    return Value();
  }
  if (blob_ == nullptr || blob_column_ != index) {
    CloseBlob();
    if (sqlite3_blob_open(db_, "main", table_.c_str(), col.name.c_str(), rowid_, 0, &blob_) !=
        SQLITE_OK) {
      CloseBlob();
      ThrowEngine(db_);
    }
    blob_column_ = index;
    ch.size = static_cast<std::size_t>(sqlite3_blob_bytes(blob_));
    EndFetch();  // the handle holds the row's read transaction from here
  }
  ch.started = true;
  const std::size_t left = ch.size - ch.offset;
  const std::size_t want = static_cast<std::size_t>(length);
  // The engine lets a byte column hold a text value, which a server would
  // not. Its bytes are those of the text's wide form, as the server would
  // have stored it: the text's characters as UTF-16LE, read in pieces of at
  // most `length` bytes (half as many bytes of UTF-8, each of which gives at
  // most two).
  const bool text_in_bytes = !col.is_text && row_[index].AsInteger() == kStoredAsText;
  Value piece;
  if (col.is_text || text_in_bytes) {
    const std::size_t want_utf8 = text_in_bytes ? std::max<std::size_t>(want / 2, 1) : want;
    // Up to three bytes more, so that the piece can end on a whole character.
    std::string text(std::min(want_utf8 + 3, left), '\0');
    ReadBlob(text.data(), text.size(), ch.offset);
    text.resize(Utf8Prefix(text, want_utf8));
    ch.offset += text.size();
    if (text_in_bytes) {
      const std::string wide = Utf8ToUtf16Le(text);
      piece = Value::Binary(Bytes(wide.begin(), wide.end()));
    } else {
      piece = Value::Text(std::move(text));
    }
  } else {
    Bytes bytes(std::min(want, left));
    ReadBlob(bytes.data(), bytes.size(), ch.offset);
    ch.offset += bytes.size();
    piece = Value::Binary(std::move(bytes));
  }
  if (ch.offset >= ch.size) CloseBlob();  // nothing left to read through it
  return piece;
}

void SqliteRecordset::ReadBlob(void* into, std::size_t n, std::size_t offset) {
  if (n == 0) return;
  const int rc = sqlite3_blob_read(blob_, into, static_cast<int>(n), static_cast<int>(offset));
  if (rc != SQLITE_OK) {
    CloseBlob();
    throw Error(rc, sqlite3_errstr(rc));
  }
}

Error SqliteRecordset::NoCurrentRow() {
  return Error(errc::kNoCurrentRecord,
               "Either BOF or EOF is True, or the current record has been deleted. Requested "
               "operation requires a current record.");
}

std::size_t SqliteRecordset::ValueSize(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
      return v.AsText().size();
    case Value::Kind::kBinary:
      return v.AsBinary().size();
    default:
      return 0;
  }
}

Value SqliteRecordset::Slice(const Value& v, Chunk& ch, std::size_t length) {
  if (v.kind() == Value::Kind::kText) {
    const std::string_view rest = std::string_view(v.AsText()).substr(ch.offset);
    const std::size_t n = Utf8Prefix(rest, length);
    ch.offset += n;
    return Value::Text(std::string(rest.substr(0, n)));
  }
  if (v.kind() == Value::Kind::kBinary) {
    const Bytes& b = v.AsBinary();
    const std::size_t n = std::min(length, b.size() - ch.offset);
    Value out = Value::Binary(Bytes(b.begin() + static_cast<std::ptrdiff_t>(ch.offset),
                                    b.begin() + static_cast<std::ptrdiff_t>(ch.offset + n)));
    ch.offset += n;
    return out;
  }
  ch.done = true;
  return v;
}

void SqliteRecordset::FetchFromView(bool first) {
  if (first) EndFetch();
  sqlite3_stmt* st = next_.get();
  try {
    eof_ = !next_.Step();
  } catch (...) {
    eof_ = true;
    fetched_by_ = nullptr;
    throw;
  }
  if (eof_) {
    EndFetch();
    return;
  }
  fetched_by_ = &next_;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const int c = static_cast<int>(i);
    if (columns_[i].is_long) {
      raw_[i] = ColumnValue(st, c);
      row_[i] = raw_[i].IsNull()                            ? Value()
                : sqlite3_column_type(st, c) == SQLITE_TEXT ? Value::Integer(kStoredAsText)
                                                            : Value::Integer(kStoredAsBytes);
    } else {
      row_[i] = ColumnValue(st, c);
    }
    whole_[i] = Value();
    chunks_[i] = Chunk();
  }
}

void SqliteRecordset::Fetch(bool first) {
  if (view_) return FetchFromView(first);
  ReleaseReads();
  Stmt& by = first ? first_ : next_;
  sqlite3_stmt* st = by.get();
  if (!first) BindKey(st, 1);
  try {
    eof_ = !by.Step();
  } catch (...) {
    eof_ = true;
    throw;
  }
  if (!eof_) {
    const int keys = static_cast<int>(key_columns_.size());
    for (int k = 0; k < keys; ++k) key_[k] = ColumnValue(st, k);
    if (has_rowid_) rowid_ = sqlite3_column_int64(st, 0);
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const int c = static_cast<int>(i) + keys;
      if (columns_[i].is_long) {
        // typeof() of a long column: Null marks a NULL value, anything else a
        // value to read, kept as text or as bytes.
        const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        const std::string_view stored = type ? type : "null";
        row_[i] = stored == "null"   ? Value()
                  : stored == "text" ? Value::Integer(kStoredAsText)
                                     : Value::Integer(kStoredAsBytes);
      } else {
        row_[i] = ColumnValue(st, c);
      }
      whole_[i] = Value();
      chunks_[i] = Chunk();
    }
    fetched_by_ = &by;  // ended by the first blob handle or by ReleaseReads
  } else {
    by.Reset();
  }
}

}  // namespace qel::db::sqlite
