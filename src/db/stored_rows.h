// Whole rows of a table as the engine stored them, for readers that must not
// share the recordset's way of finding a row (verify, which checks a copy made
// through a recordset).
//
// A recordset on the embedded engine walks a table by a row key and reads
// each long value through a handle opened on that key. ReadStoredRows instead
// runs one SELECT of the named columns: the engine hands out the values of
// each row together, in its own order, with no key of any kind, all within
// one read transaction. Each value comes whole (a body is held in memory one
// row at a time), as the engine stored it: an integer in a FLOAT column comes
// back as the engine keeps it, not as the column's declared type says.
//
// Only the embedded engine's provider offers this (ConnectionImpl::ReadStoredRows). A server's
// recordset already reads a table with one statement, each row's values together.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/adodb.h"
#include "db/value.h"

namespace qel::db {

using StoredRow = std::function<void(const std::vector<Value>&)>;

// Reads every row of `table` (a table or a view), calling `row` (when set)
// with the values of `columns` in their order. Returns the columns' Field.Type
// numbers as a recordset would report them (from their declared types), or
// nullopt when the connection's provider offers no such reading. Throws
// db::Error with the engine's number and text (a missing table or column).
std::optional<std::vector<int>> ReadStoredRows(Connection& conn, std::string_view table,
                                               const std::vector<std::string>& columns,
                                               const StoredRow& row);

}  // namespace qel::db
