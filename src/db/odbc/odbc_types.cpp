/*
 * Turns a driver's description of a result column into a Field.Type number with one switch on the
 * SQL type. Only the variable-length types also weigh the reported size, and only SQL_TINYINT its
 * sign. No state is kept and nothing throws: a type without a case becomes adVariant.
 */
#include "db/odbc/odbc_types.h"

#include <sql.h>
#include <sqlext.h>

#include "db/adodb.h"

namespace qel::db::odbc {

namespace {

// Above these sizes SQL Server's types are the unbounded (MAX) ones.
constexpr unsigned long long kMaxBoundedWide = 4000;
// Counted in bytes, while the wide limit counts two-byte characters: 4000 of them fill the same
// 8000 bytes.
constexpr unsigned long long kMaxBoundedBytes = 8000;

// The limit itself is still bounded: SQL_WVARCHAR of 4000 gives adVarWChar, 4001 or 0 gives
// adLongVarWChar, yet SQL_VARCHAR of 4001 stays adVarChar.
bool Unbounded(unsigned long long size, unsigned long long largest_bounded) {
  return size == 0 || size > largest_bounded;
}

}  // namespace

int AdoTypeOf(const SqlColumnType& c) {
  switch (c.sql_type) {
    case SQL_WLONGVARCHAR:
      return adLongVarWChar;
    case SQL_WVARCHAR:
      return Unbounded(c.column_size, kMaxBoundedWide) ? adLongVarWChar : adVarWChar;
    case SQL_WCHAR:
      return adWChar;
    case SQL_LONGVARBINARY:
      return adLongVarBinary;
    case SQL_VARBINARY:
      return Unbounded(c.column_size, kMaxBoundedBytes) ? adLongVarBinary : adVarBinary;
    case SQL_BINARY:
      return adBinary;
    case SQL_LONGVARCHAR:
      return adLongVarChar;
    case SQL_VARCHAR:
      return Unbounded(c.column_size, kMaxBoundedBytes) ? adLongVarChar : adVarChar;
    case SQL_CHAR:
      return adChar;
    case SQL_INTEGER:
      return adInteger;
    case SQL_SMALLINT:
      return adSmallInt;
    case SQL_TINYINT:
      return c.is_unsigned ? adUnsignedTinyInt : adTinyInt;
    case SQL_BIGINT:
      return adBigInt;
    // ODBC's SQL_FLOAT is double precision; SQL_REAL is the single one.
    case SQL_DOUBLE:
    case SQL_FLOAT:
      return adDouble;
    case SQL_REAL:
      return adSingle;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
      return adDBTimeStamp;
    case SQL_BIT:
      return adBoolean;
    case SQL_NUMERIC:
    case SQL_DECIMAL:
      return adNumeric;
    case SQL_GUID:
      return adGUID;
    case SQL_TYPE_DATE:
      return 133;  // adDBDate
    case SQL_TYPE_TIME:
      return 134;  // adDBTime
    default:
      return adVariant;
  }
}

}  // namespace qel::db::odbc
