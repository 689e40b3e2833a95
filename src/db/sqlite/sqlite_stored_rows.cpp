#include "db/sqlite/sqlite_connection.h"
#include "db/sqlite/sqlite_engine.h"
#include "db/sqlite/sqlite_provider.h"
#include "db/stored_rows.h"

namespace qel::db {

std::optional<std::vector<int>> ReadStoredRows(Connection& conn, std::string_view table,
                                               const std::vector<std::string>& columns,
                                               const StoredRow& row) {
  auto* engine = dynamic_cast<sqlite::SqliteConnection*>(&conn.impl());
  if (engine == nullptr) return std::nullopt;
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sql += (i ? ", " : "") + sqlite::QuoteIdentifier(columns[i]);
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
