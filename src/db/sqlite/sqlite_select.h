// The SELECT statements that the embedded provider takes as a recordset's
// source, besides a table's name and the count (sqlite_server_statements.h):
//
//   SELECT col [, col ...] FROM table [WHERE col BETWEEN n AND m] [ORDER BY col]
//
// names bare, [bracketed] or "quoted", n and m whole numbers. Without ORDER BY
// the rows come in the table's own order, walked by its row key as a table's
// are, so that long values stream in pieces and rows stored meanwhile commit
// at once; the WHERE restricts that walk. With ORDER BY the rows come from one
// statement stepped from the first row to the last, as a view's do: for
// reading plain columns in order before anything is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::db::sqlite {

struct SelectQuery {
  struct Range {
    std::string column;
    std::int64_t low = 0, high = 0;
  };
  std::vector<std::string> columns;
  std::string table;
  std::optional<Range> range;
  std::string order_by;  // empty: the table's own order

  // The condition of `range` in the engine's words, or "".
  std::string Condition() const;
};

// A column's name in backquotes: a name in double quotes that names no
// column would be taken for a string, and the missing column would go
// unnoticed.
std::string QuoteColumn(std::string_view name);

// Nullopt for any text that is not such a statement.
std::optional<SelectQuery> ParseSelect(std::string_view source);

}  // namespace qel::db::sqlite
