// The ODBC provider's catalog (Connection::OpenSchema), from SQL Server's
// catalog views (sys.objects, sys.columns, sys.indexes, ...).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/odbc/odbc_session.h"
#include "db/value.h"

namespace qel::db::odbc {

// The rows of the catalog queries asked since the connection last ran a
// statement or opened a recordset, by query text: a reader that asks for
// several rowsets of one table (check, convert's warnings) sends each query
// once. The connection clears it before anything it runs that may change
// the catalog.
using CatalogMemo = std::map<std::string, std::vector<std::vector<Value>>>;

std::vector<std::vector<Value>> SchemaRows(const std::shared_ptr<Session>& session, int schema,
                                           std::string_view table, CatalogMemo& memo);

}  // namespace qel::db::odbc
