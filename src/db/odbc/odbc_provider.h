// The ODBC provider: real database servers through the unixODBC driver manager.
//
// Connection strings: those of the SQL Server providers (Provider=SQLOLEDB and
// its successors), translated for the SQL Server driver chosen from those
// registered ("ODBC Driver 18 for SQL Server", then 17, then "FreeTDS"); and
// ODBC strings (Provider=MSDASQL, or bare DSN=... / Driver={...}), handed to the
// driver manager (odbc_connection_text.h).
//
// A recordset opened read-only reads through a read-only cursor of the type
// asked for (a server cursor on SQL Server, so that other statements can run on
// the connection while it is open). Its plain columns are fetched with the row;
// its long columns are read with SQLGetData in pieces of the asked length, never
// whole. Through FreeTDS the cursor is read in blocks of rows into bound arrays
// (one request a block), a long value with its first piece; a row whose value
// is longer is fetched again alone and read as above. A recordset opened for
// writing adds rows with one parameterised INSERT, prepared and bound once and
// executed once per Update (a row changes only the bound buffers, lengths and
// indicators); a long value goes to the driver piece by piece with SQLPutData
// as it is appended, as wide characters for character columns (the bytes of a
// Binary piece read as UTF-16LE code units).
//
// Errors carry every diagnostic record of the driver, in order, each tagged
// with the component that wrote it; none quotes the password or the connection
// string.
//
// Where things are: odbc_connection.cpp (the connection, its statements,
// OpenOdbcText, OpenOdbcProvider and InstalledDrivers), odbc_recordset* (the
// recordset: reading through the read-only cursor, in blocks or row by row,
// and adding rows through one prepared INSERT), odbc_connection_text.* (the
// connection strings read and written for the driver), odbc_session.* (the
// handles, the driver's facts and its diagnostics) and odbc_types.* (Field.Type).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_string.h"
#include "db/provider.h"

namespace qel::db::odbc {

// Opens `text` when it is an ODBC string (bare, or Provider=MSDASQL); nullptr
// for any other text, which is then for the classic parser to read.
std::unique_ptr<ConnectionImpl> OpenOdbcText(std::string_view text, std::string_view user,
                                             std::string_view password);

// Opens a parsed connection string of one of the SQL Server providers;
// nullptr for any other provider. (ODBC strings are OpenOdbcText's.)
std::unique_ptr<ConnectionImpl> OpenOdbcProvider(const ConnectionString& cs);

// The drivers registered with the driver manager, by name.
std::vector<std::string> InstalledDrivers();

}  // namespace qel::db::odbc
