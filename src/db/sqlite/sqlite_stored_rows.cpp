#include "db/sqlite/sqlite_connection.h"
#include "db/sqlite/sqlite_engine.h"
#include "db/sqlite/sqlite_provider.h"

namespace qel::db {

namespace {

// A column's name in backquotes: a name in double quotes that names no
// column would be taken for a string, and the missing column would go
// unnoticed.
std::string ColumnName(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  return out + "`";
}

}  // namespace

namespace sqlite {

std::optional<std::vector<int>> SqliteConnection::ReadStoredRows(
    std::string_view table, const std::vector<std::string>& columns,
    const std::function<void(const std::vector<Value>&)>& row) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sql += (i ? ", " : "") + ColumnName(columns[i]);
  }
  sql += " FROM " + QuoteIdentifier(table);
  Stmt st(db(), sql);
  std::vector<int> types;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const char* declared = sqlite3_column_decltype(st.get(), static_cast<int>(i));
    types.push_back(SqliteDeclaredTypeToAdo(declared ? declared : ""));
  }
  if (!row) return types;
  std::vector<Value> values(columns.size());
  while (st.Step()) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      values[i] = ColumnValue(st.get(), static_cast<int>(i));
    }
    row(values);
  }
  return types;
}

}  // namespace sqlite

}  // namespace qel::db
