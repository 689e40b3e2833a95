// The embedded provider: a SQLite database file standing in for the server.
//
// Connection string: Provider=SQLite;Data Source=<path of an existing file>.
// The provider never creates a database. It answers the statements the
// conversion sends as the server would: sp_rename renames a table (refused
// when the new name is taken or the old one is unknown), index names are
// unique per table, and Field.Type reports the numbers a server provider
// reports for the declared column types. As a recordset's source it takes a
// table's name, or "SELECT COUNT(*) AS <name> FROM <table>", answered with the
// engine's own count.
//
// Where things are: sqlite_connection.* (the connection, its statements and
// OpenSqlite), sqlite_recordset* (reading a table through the row-key cursor and
// blob handles, adding rows through one prepared INSERT),
// sqlite_server_statements.* and sqlite_tsql_scanner.* (what the stand-in
// answers as the server would), sqlite_declared_types.cpp (Field.Type) and
// sqlite_engine.* (the engine's small pieces).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/connection_string.h"
#include "db/provider.h"

namespace qel::db {

std::unique_ptr<ConnectionImpl> OpenSqlite(const ConnectionString& cs);

// Field.Type for a declared column type ("NTEXT", "FLOAT(53)", ...).
int SqliteDeclaredTypeToAdo(std::string_view declared);

// An index's name on the server is unique per table; in the engine it is unique
// per database. An index whose name is already taken by another table's index
// gets the suffix "~n"; its name as the server knows it is the part before.
// For readers of the engine's catalog.
std::string SqliteLogicalIndexName(const std::string& engine_name);

}  // namespace qel::db
