#include "db/sqlite/sqlite_connection.h"
#include "db/sqlite/sqlite_engine.h"
#include "db/sqlite/sqlite_provider.h"
#include "db/stored_rows.h"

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

std::optional<std::vector<int>> ReadStoredRows(Connection& conn, std::string_view table,
                                               const std::vector<std::string>& columns,
                                               const StoredRow& row) {
  auto* engine = dynamic_cast<sqlite::SqliteConnection*>(&conn.impl());
  if (engine == nullptr) return std::nullopt;
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sql += (i ? ", " : "") + ColumnName(columns[i]);
  }
  sql += " FROM " + sqlite::QuoteIdentifier(table);
  sqlite::Stmt st(engine->db(), sql);
  std::vector<int> types;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const char* declared = sqlite3_column_decltype(st.get(), static_cast<int>(i));
    types.push_back(SqliteDeclaredTypeToAdo(declared ? declared : ""));
  }
  if (!row) return types;
  std::vector<Value> values(columns.size());
  while (st.Step()) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      values[i] = sqlite::ColumnValue(st.get(), static_cast<int>(i));
    }
    row(values);
  }
  return types;
}

}  // namespace qel::db
