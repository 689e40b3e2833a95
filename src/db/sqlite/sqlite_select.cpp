/*
 * Reads the narrow SELECT form into a SelectQuery and turns its range back into engine text.
 * ParseSelect goes through the source once, left to right, with one Scanner, and gives up with
 * nullopt at the first part that does not fit. Condition quotes the column through QuoteColumn.
 */
#include "db/sqlite/sqlite_select.h"

#include "db/connection_string.h"
#include "db/sqlite/sqlite_engine.h"
#include "db/sqlite/sqlite_tsql_scanner.h"

namespace qel::db::sqlite {

std::string QuoteColumn(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    // A backquote inside the name is doubled so that it does not end the quoting: a`b becomes
    // `a``b`.
    if (c == '`') out += '`';
  }
  return out + "`";
}

std::string SelectQuery::Condition() const {
  if (!range) return "";
  return QuoteColumn(range->column) + " BETWEEN " + std::to_string(range->low) + " AND " +
         std::to_string(range->high);
}

std::optional<SelectQuery> ParseSelect(std::string_view source) {
  Scanner sc(source);
  if (!sc.Word("SELECT")) return std::nullopt;
  SelectQuery q;
  do {
    std::optional<std::string> column = sc.Name();
    // Name knows no keywords and would hand back FROM as a column, as in SELECT a, FROM FROM t.
    if (!column || EqualsNoCase(*column, "FROM")) return std::nullopt;
    q.columns.push_back(std::move(*column));
  } while (sc.Char(','));
  if (!sc.Word("FROM")) return std::nullopt;
  std::optional<std::string> table = sc.Name();
  if (!table) return std::nullopt;
  q.table = std::move(*table);
  if (sc.Word("WHERE")) {
    SelectQuery::Range r;
    std::optional<std::string> column = sc.Name();
    if (!column || !sc.Word("BETWEEN")) return std::nullopt;
    const std::optional<std::int64_t> low = sc.Integer();
    if (!low || !sc.Word("AND")) return std::nullopt;
    const std::optional<std::int64_t> high = sc.Integer();
    if (!high) return std::nullopt;
    q.range = SelectQuery::Range{std::move(*column), *low, *high};
  }
  if (sc.Word("ORDER")) {
    std::optional<std::string> column;
    if (!sc.Word("BY") || !(column = sc.Name())) return std::nullopt;
    q.order_by = std::move(*column);
  }
  sc.Char(';');
  // Leftover text refuses the whole statement, so the DESC in ORDER BY a DESC is not silently
  // ignored.
  if (!sc.AtEnd()) return std::nullopt;
  return q;
}

}  // namespace qel::db::sqlite
