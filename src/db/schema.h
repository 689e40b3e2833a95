// The schema rowsets of Connection::OpenSchema (adodb.h): their fixed
// columns, and the read-only recordset that hands a provider's rows out.
// Providers fill rows in the column order given here (provider.h,
// ConnectionImpl::SchemaRows).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/provider.h"
#include "db/value.h"

namespace qel::db {

struct SchemaColumn {
  const char* name;
  int type;  // Field.Type
};

// The columns of `schema`; throws kNotSupported for a rowset this library
// does not know.
const std::vector<SchemaColumn>& SchemaColumns(int schema);

// A recordset on `rows` (each with the columns of `schema`), keeping those that
// match `criteria` as OpenSchema describes them.
std::unique_ptr<RecordsetImpl> SchemaRecordset(int schema, std::vector<std::vector<Value>> rows,
                                               const std::vector<Value>& criteria);

// The table a schema rowset is asked about: its first criterion, or for
// foreign keys the first or else the third. Throws kBadArgument when none is
// given.
std::string_view SchemaTable(int schema, const std::vector<Value>& criteria);

// Some servers keep an index under a name of their own: the index's and the
// table's names in lower case and the MD5 of the index's, in 32 hexadecimal
// digits; through a rename of the table the name stays as it was made. The
// name given to the index is the part whose MD5 the name ends with, else the
// part before the table's name (`table`, or one of `tables`); any other
// name is as given.
std::string ServerIndexNameAsGiven(const std::string& stored, std::string_view table);
// The same, with the names the table may have had when the index was made.
std::string ServerIndexNameAsGiven(const std::string& stored,
                                   const std::vector<std::string>& tables);
// The name such a server keeps an index `name` under when it is made on
// `table`; a server that keeps names as given never holds it for another
// table's index.
std::string ServerIndexStoredName(std::string_view name, std::string_view table);

// Booleans of schema rows.
inline Value Flag(bool b) { return Value::Integer(b ? 1 : 0); }

}  // namespace qel::db
