/*
 * Carries values and failures between the engine's C interface and the provider's own types.
 * Columns are copied out into strings and Values, so they outlive the statement's next step; bound
 * text and bytes are only pointed to, so their owner must outlive the statement's use of them.
 * Failures become db::Error from the code and message the connection holds, which a later call on
 * it may replace. The remaining helpers prepare text for SQL or cut it into pieces.
 */
#include "db/sqlite/sqlite_engine.h"

#include <unistd.h>

#include <cctype>

#include "db/connection_string.h"
#include "db/error.h"

namespace qel::db::sqlite {

// Gives the folder only when access refuses it; an in-memory or temporary database has no file
// name and gives nullopt. Creating a file in a folder takes both write and search permission.
std::optional<std::filesystem::path> UnwritableFolder(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return std::nullopt;
  std::filesystem::path folder = std::filesystem::path(file).parent_path();
  // A bare file name has an empty parent path, which access would reject; "." is the folder it
  // lies in.
  if (folder.empty()) folder = ".";
  if (access(folder.c_str(), W_OK | X_OK) == 0) return std::nullopt;
  return folder;
}

[[noreturn]] void ThrowEngine(sqlite3* db) {
  // An extended code keeps its primary code in the low byte: 1544 (SQLITE_READONLY_DIRECTORY) &
  // 0xFF is 8, SQLITE_READONLY. The error thrown carries the whole code.
  const int code = sqlite3_extended_errcode(db);
  std::string text = sqlite3_errmsg(db);
  // The engine writes its journal (the write-ahead log and its index, or a
  // rollback journal) in files beside the database, so a database that may be
  // written in a folder that may not cannot be changed; the engine's own words
  // speak only of a read-only database.
  if ((code & 0xFF) == SQLITE_READONLY || (code & 0xFF) == SQLITE_CANTOPEN) {
    if (UnwritableFolder(db)) {
      text +=
          " (the folder that holds the database file is not writable by this user, and the "
          "engine must create its journal files beside the file: its write-ahead log "
          "\"-wal\" and \"-shm\", or \"-journal\"; make the folder writable, or copy the "
          "file into a writable one)";
    }
  }
  throw Error(code, std::move(text));
}

// An inner quote is doubled so that it cannot end the identifier: a"b becomes "a""b".
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string ColumnText(sqlite3_stmt* st, int i) {
  // The text call comes first because it may convert the column to UTF-8, and the byte count must
  // be that of the converted text. SQL NULL comes back as an empty string.
  const unsigned char* t = sqlite3_column_text(st, i);
  return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, i))
           : std::string();
}

std::string JournalMode(sqlite3* db, const char* pragma) {
  sqlite3_stmt* st = nullptr;
  std::string mode;
  if (sqlite3_prepare_v2(db, pragma, -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    mode = LowerAscii(ColumnText(st, 0));
  }
  sqlite3_finalize(st);
  return mode;
}

int PageSize(sqlite3* db) {
  Stmt st(db, "PRAGMA page_size");
  const int size = st.Step() ? sqlite3_column_int(st.get(), 0) : 0;
  // Never zero, since OpenSqlite divides by it: 40 MB / 4096 is 10240 pages.
  return size > 0 ? size : 4096;
}

Value ColumnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Value::Integer(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return Value::Real(sqlite3_column_double(st, i));
    case SQLITE_TEXT:
      return Value::Text(ColumnText(st, i));
    case SQLITE_BLOB: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
      return Value::Binary(Bytes(p, p + sqlite3_column_bytes(st, i)));
    }
    default:
      return Value();
  }
}

void BindBytes(sqlite3_stmt* st, int i, const Bytes& b) {
  // An empty vector's data() may be null, which the engine would bind as SQL NULL; a zero-length
  // blob keeps empty distinct from NULL.
  if (b.empty()) {
    sqlite3_bind_zeroblob(st, i, 0);
  } else {
    // SQLITE_STATIC makes no copy: `b` must stay unchanged until the parameter is bound again or
    // the statement finalized.
    sqlite3_bind_blob64(st, i, b.data(), b.size(), SQLITE_STATIC);
  }
}

void BindValue(sqlite3_stmt* st, int i, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      sqlite3_bind_null(st, i);
      break;
    case Value::Kind::kInteger:
      sqlite3_bind_int64(st, i, v.AsInteger());
      break;
    case Value::Kind::kReal:
      sqlite3_bind_double(st, i, v.AsReal());
      break;
    case Value::Kind::kText:
      sqlite3_bind_text64(st, i, v.AsText().data(), v.AsText().size(), SQLITE_STATIC, SQLITE_UTF8);
      break;
    case Value::Kind::kBinary:
      BindBytes(st, i, v.AsBinary());
      break;
  }
}

// Length of the longest prefix within `max` bytes that splits no character. For "aé" (61 C3 A9)
// and max 2, byte 2 is a continuation, so n steps back to 1.
std::size_t Utf8Prefix(std::string_view s, std::size_t max) {
  if (max >= s.size()) return s.size();
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // Exceeds `max` so that a caller taking pieces still advances: "é" with max 1 gives 2.
  if (n == 0 && max > 0) {  // one character longer than max: take it whole
    n = 1;
    while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  }
  return n;
}

}  // namespace qel::db::sqlite
