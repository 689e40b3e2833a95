/*
 * Writes one new row through a prepared statement. AddNew empties the row buffer and opens it,
 * SetValue and AppendChunk fill it by column index, and Update binds the entries and steps the
 * statement. The adding_ flag ties them together: while it is off, the two setters throw and
 * Update returns without doing anything.
 */
#include <string>

#include "db/sqlite/sqlite_connection.h"
#include "db/sqlite/sqlite_recordset.h"

namespace qel::db::sqlite {

void SqliteRecordset::AddNew() {
  if (!insert_) {
    throw Error(errc::kNotSupported,
                "Current Recordset does not support updating. This may be a limitation of "
                "the provider, or of the selected locktype.");
  }
  for (NewValue& v : new_row_) v = NewValue();
  adding_ = true;
}

void SqliteRecordset::Update() {
  if (!adding_) return;
  sqlite3_stmt* st = insert_.get();
  for (std::size_t i = 0; i < new_row_.size(); ++i) {
    NewValue& v = new_row_[i];
    // The engine numbers parameters from 1, so column 0 binds to parameter 1.
    const int param = static_cast<int>(i + 1);
    if (!v.appended) {
      BindValue(st, param, v.value);
    } else if (columns_[i].is_text) {
      v.decoder.Finish(v.text);
      // SQLITE_STATIC means the engine keeps the pointer and makes no copy, so v.text must stay
      // untouched until the step is over; the buffers are emptied after Reset.
      sqlite3_bind_text64(st, param, v.text.data(), v.text.size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      BindBytes(st, param, v.bytes);
    }
  }
  adding_ = false;  // a refused row is not kept for a second try
  conn_.ReleaseReads();
  try {
    insert_.Step();
  } catch (const Error& e) {
    insert_.Reset();
    throw conn_.AfterWriteFailure(e);
  }
  insert_.Reset();
  for (NewValue& v : new_row_) v = NewValue();
}

void SqliteRecordset::SetValue(int index, const Value& value) {
  if (!adding_) {
    throw Error(errc::kNotSupported,
                "The row must be begun with AddNew before its values are set.");
  }
  // Starting afresh drops pieces appended earlier, so the whole value replaces them.
  new_row_[index] = NewValue();
  new_row_[index].value = value;
}

void SqliteRecordset::AppendChunk(int index, const Value& piece) {
  if (!adding_) {
    throw Error(errc::kNotSupported,
                "The row must be begun with AddNew before pieces are appended.");
  }
  NewValue& v = new_row_[index];
  // A null piece adds nothing and leaves a value set before it in force.
  if (piece.IsNull()) return;
  v.appended = true;
  const bool to_text = columns_[index].is_text;
  if (piece.kind() == Value::Kind::kBinary) {
    const Bytes& b = piece.AsBinary();
    if (to_text) {
      v.decoder.Append(b.data(), b.size(), v.text);  // the bytes are UTF-16LE code units
    } else {
      v.bytes.insert(v.bytes.end(), b.begin(), b.end());
    }
  } else if (piece.kind() == Value::Kind::kText) {
    if (to_text) {
      v.text += piece.AsText();
    } else {
      // Text for a binary column is kept as UTF-16LE: "A" adds the bytes 41 00.
      const std::string wide = Utf8ToUtf16Le(piece.AsText());
      v.bytes.insert(v.bytes.end(), wide.begin(), wide.end());
    }
  } else {
    throw Error(3001, "AppendChunk takes a piece of text or bytes.");
  }
}

}  // namespace qel::db::sqlite
