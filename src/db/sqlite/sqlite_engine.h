// The engine's small pieces that the embedded provider's files share: the
// prepared statement Stmt, the engine's errors as db::Error, quoting, column
// values and binding, whole UTF-8 characters, and the file's journal mode and
// page size.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/value.h"

namespace qel::db::sqlite {

// The folder of the database file, when this user cannot write in it.
std::optional<std::filesystem::path> UnwritableFolder(sqlite3* db);

[[noreturn]] void ThrowEngine(sqlite3* db);

std::string QuoteIdentifier(std::string_view name);

std::string Upper(std::string_view s);

// A prepared statement, finalised when it goes out of scope.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) !=
        SQLITE_OK) {
      ThrowEngine(db);
    }
  }
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept {
    std::swap(db_, o.db_);
    std::swap(st_, o.st_);
    return *this;
  }
  ~Stmt() { sqlite3_finalize(st_); }

  sqlite3_stmt* get() const { return st_; }
  explicit operator bool() const { return st_ != nullptr; }

  // Steps once: true for a row, false when done. The statement is reset on
  // failure, so that no statement is left holding a transaction open.
  bool Step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlite3_reset(st_);
    ThrowEngine(db_);
  }
  void Reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  void Bind(int i, std::string_view text) {
    sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

std::string ColumnText(sqlite3_stmt* st, int i);

// The journal mode that `pragma` (a query or a change of it) reports, in
// lower case; "" when it fails.
std::string JournalMode(sqlite3* db, const char* pragma);

int PageSize(sqlite3* db);

Value ColumnValue(sqlite3_stmt* st, int i);

// Binds bytes; an empty string stays an empty value (a null pointer would bind NULL).
void BindBytes(sqlite3_stmt* st, int i, const Bytes& b);

void BindValue(sqlite3_stmt* st, int i, const Value& v);

// Length of the longest prefix of `s` (at most `max` bytes) that ends on a
// character boundary; at least one whole character when `max` > 0.
std::size_t Utf8Prefix(std::string_view s, std::size_t max);

}  // namespace qel::db::sqlite
