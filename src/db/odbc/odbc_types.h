// The data-access library's numbers for ODBC column types.
#pragma once

namespace qel::db::odbc {

// How a driver describes a result column (SQLDescribeCol, SQLColAttribute).
struct SqlColumnType {
  int sql_type = 0;                    // SQL_INTEGER, SQL_WLONGVARCHAR, ...
  unsigned long long column_size = 0;  // characters, bytes or digits; 0 when unbounded
  int decimal_digits = 0;
  bool is_unsigned = false;
};

// Field.Type: adLongVarWChar (203) for SQL_WLONGVARCHAR and NVARCHAR(MAX), and
// so on; adVariant for a type without a number of its own. A variable-length
// column reported without a bound (size 0) or above SQL Server's largest
// bounded size is long: NVARCHAR(MAX), VARCHAR(MAX), VARBINARY(MAX).
int AdoTypeOf(const SqlColumnType& column);

}  // namespace qel::db::odbc
