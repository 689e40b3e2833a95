// The ODBC provider's catalog (Connection::OpenSchema), from SQL Server's
// catalog views (sys.objects, sys.columns, sys.indexes, ...).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "db/odbc/odbc_session.h"
#include "db/value.h"

namespace qel::db::odbc {

std::vector<std::vector<Value>> SchemaRows(const std::shared_ptr<Session>& session, int schema,
                                           std::string_view table);

}  // namespace qel::db::odbc
