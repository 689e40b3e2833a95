/*
 * Turns the schema rows that a provider hands over into a read-only recordset, and answers
 * questions about column values and index names. SchemaColumns fixes the column order of each
 * rowset; criteria, row values and field indexes follow it by position. SchemaTable takes the
 * table name that SchemaRows needs out of the criteria, and SchemaRecordset drops the rows that
 * miss the criteria and wraps the rest in a cursor held in memory. The defaults of ConnectionImpl
 * for SchemaRows and StoresValue are here too, as are the functions that build a server's stored
 * index name and recover the given one from it.
 */
#include "db/schema.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "db/adodb.h"
#include "db/connection_string.h"
#include "db/md5.h"

namespace qel::db {

namespace {

Error BadArgument(const char* why) {
  return Error(3001, std::string("Arguments are of the wrong type, are out of acceptable range, or "
                                 "are in conflict with one another: ") +
                         why);
}

// A forward cursor that starts on the first kept row. There is a current row exactly while at_ is
// below rows_.size(), and reading or moving without one throws NoRow.
class SchemaRowsRecordset final : public RecordsetImpl {
 public:
  SchemaRowsRecordset(const std::vector<SchemaColumn>& columns,
                      std::vector<std::vector<Value>> rows)
      : columns_(columns), rows_(std::move(rows)) {}

  bool Eof() override { return at_ >= rows_.size(); }
  void MoveNext() override {
    if (Eof()) throw NoRow();
    ++at_;
  }
  // With no rows left Eof is true wherever at_ stands, so later reads throw instead of touching
  // freed values.
  void Close() override { rows_.clear(); }
  void AddNew() override { throw ReadOnly(); }
  void Update() override { throw ReadOnly(); }
  int FieldIndex(std::string_view name) override {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (EqualsNoCase(columns_[i].name, name)) return static_cast<int>(i);
    }
    throw Error(errc::kItemNotFound,
                "Item cannot be found in the collection corresponding to the requested name or "
                "ordinal.");
  }
  // Needs no current row, so types can be asked of an empty rowset; at() throws std::out_of_range
  // for a bad index.
  int FieldType(int index) override { return columns_.at(index).type; }
  Value GetValue(int index) override {
    if (Eof()) throw NoRow();
    return rows_[at_].at(index);
  }
  void SetValue(int, const Value&) override { throw ReadOnly(); }
  Value GetChunk(int index, long) override {
    // Schema values are short: the whole value is the one piece.
    if (Eof()) throw NoRow();
    // A second call for the same row and column returns an empty Value, which ends a caller's loop
    // over pieces. Just the last pair is remembered: reading another column in between starts this
    // one afresh.
    if (chunked_row_ == at_ && chunked_ == index) return Value();
    chunked_row_ = at_;
    chunked_ = index;
    return rows_[at_].at(index);
  }
  void AppendChunk(int, const Value&) override { throw ReadOnly(); }

 private:
  static Error NoRow() {
    return Error(errc::kNoCurrentRecord,
                 "Either BOF or EOF is True, or the current record has been deleted. Requested "
                 "operation requires a current record.");
  }
  static Error ReadOnly() { return Error(errc::kNotSupported, "A schema recordset is read-only."); }

  // A reference, not a copy: it must outlive the recordset, as the static tables of SchemaColumns
  // do.
  const std::vector<SchemaColumn>& columns_;
  std::vector<std::vector<Value>> rows_;
  std::size_t at_ = 0;
  // The largest size_t matches no row position, so the first GetChunk on row 0 is not taken for a
  // repeat.
  std::size_t chunked_row_ = static_cast<std::size_t>(-1);
  int chunked_ = -1;
};

// A null criterion lets any value through. Two texts compare without regard to case; other pairs
// must be equal as Values.
bool Matches(const Value& v, const Value& criterion) {
  if (criterion.IsNull()) return true;
  if (v.kind() == Value::Kind::kText && criterion.kind() == Value::Kind::kText) {
    return EqualsNoCase(v.AsText(), criterion.AsText());
  }
  return v == criterion;
}

// A text without the blanks around it.
std::string Trimmed(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// NaN fails both comparisons. A caller with a fraction cuts it first: 2147483647.9 is above the
// maximum, though its whole part fits.
bool FitsInt32(long double v) {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

// The tables are function statics, so the returned reference stays valid for recordsets that keep
// it. Reordering columns changes what each criterion and each provider's row value means.
const std::vector<SchemaColumn>& SchemaColumns(int schema) {
  static const std::vector<SchemaColumn> kTables = {{"TABLE_NAME", adVarWChar},
                                                    {"TABLE_TYPE", adVarWChar}};
  static const std::vector<SchemaColumn> kColumns = {
      {"TABLE_NAME", adVarWChar},      {"COLUMN_NAME", adVarWChar},
      {"ORDINAL_POSITION", adInteger}, {"COLUMN_HASDEFAULT", adBoolean},
      {"COLUMN_DEFAULT", adVarWChar},  {"IS_NULLABLE", adBoolean},
      {"DATA_TYPE", adInteger},        {"TYPE_NAME", adVarWChar},
      {"IS_IDENTITY", adBoolean}};
  static const std::vector<SchemaColumn> kIndexes = {
      {"TABLE_NAME", adVarWChar}, {"INDEX_NAME", adVarWChar},      {"PRIMARY_KEY", adBoolean},
      {"UNIQUE", adBoolean},      {"ORDINAL_POSITION", adInteger}, {"COLUMN_NAME", adVarWChar}};
  static const std::vector<SchemaColumn> kPrimaryKeys = {{"TABLE_NAME", adVarWChar},
                                                         {"COLUMN_NAME", adVarWChar},
                                                         {"ORDINAL", adInteger},
                                                         {"PK_NAME", adVarWChar}};
  static const std::vector<SchemaColumn> kChecks = {
      {"TABLE_NAME", adVarWChar}, {"CONSTRAINT_NAME", adVarWChar}, {"CHECK_CLAUSE", adVarWChar}};
  // SchemaTable relies on the two table names standing at positions 0 and 2.
  static const std::vector<SchemaColumn> kForeignKeys = {
      {"PK_TABLE_NAME", adVarWChar},  {"PK_COLUMN_NAME", adVarWChar}, {"FK_TABLE_NAME", adVarWChar},
      {"FK_COLUMN_NAME", adVarWChar}, {"ORDINAL", adInteger},         {"FK_NAME", adVarWChar}};
  static const std::vector<SchemaColumn> kPrivileges = {{"TABLE_NAME", adVarWChar},
                                                        {"GRANTOR", adVarWChar},
                                                        {"GRANTEE", adVarWChar},
                                                        {"PRIVILEGE_TYPE", adVarWChar},
                                                        {"IS_GRANTABLE", adBoolean}};
  static const std::vector<SchemaColumn> kTriggers = {{"TABLE_NAME", adVarWChar},
                                                      {"TRIGGER_NAME", adVarWChar}};
  switch (schema) {
    case adSchemaTables:
      return kTables;
    case adSchemaColumns:
      return kColumns;
    case adSchemaIndexes:
      return kIndexes;
    case adSchemaPrimaryKeys:
      return kPrimaryKeys;
    case adSchemaCheckConstraints:
      return kChecks;
    case adSchemaForeignKeys:
      return kForeignKeys;
    case adSchemaTablePrivileges:
      return kPrivileges;
    case adSchemaTriggers:
      return kTriggers;
    default:
      throw Error(errc::kNotSupported,
                  "Object or provider is not capable of performing requested operation (schema " +
                      std::to_string(schema) + ").");
  }
}

// The result is a view that owns no characters, so the criteria must stay alive while it is used.
std::string_view SchemaTable(int schema, const std::vector<Value>& criteria) {
  auto text = [&](std::size_t i) -> const Value* {
    if (i >= criteria.size() || criteria[i].kind() != Value::Kind::kText) return nullptr;
    return &criteria[i];
  };
  const Value* table = text(0);
  // Foreign keys can be asked for from either end: criteria {null, null, "Orders"} give "Orders"
  // from FK_TABLE_NAME. When both names are given, the one at position 0 wins here, and
  // SchemaRecordset still filters by the other.
  if (!table && schema == adSchemaForeignKeys) table = text(2);
  if (!table) throw BadArgument("OpenSchema needs the name of a table.");
  return table->AsText();
}

std::unique_ptr<RecordsetImpl> SchemaRecordset(int schema, std::vector<std::vector<Value>> rows,
                                               const std::vector<Value>& criteria) {
  const std::vector<SchemaColumn>& columns = SchemaColumns(schema);
  // Keeps row[i] below within bounds, since each row is resized to the number of columns.
  if (criteria.size() > columns.size()) throw BadArgument("more criteria than columns.");
  std::vector<std::vector<Value>> kept;
  for (std::vector<Value>& row : rows) {
    // A short row is filled with default Values and a long one cut, so that a valid column index
    // is valid in each kept row. Columns beyond the last criterion are not filtered.
    row.resize(columns.size());
    bool match = true;
    for (std::size_t i = 0; i < criteria.size() && match; ++i) match = Matches(row[i], criteria[i]);
    if (match) kept.push_back(std::move(row));
  }
  return std::make_unique<SchemaRowsRecordset>(columns, std::move(kept));
}

std::vector<std::vector<Value>> ConnectionImpl::SchemaRows(int schema, std::string_view) {
  throw Error(errc::kNotSupported,
              "Object or provider is not capable of performing requested operation (schema " +
                  std::to_string(schema) + ").");
}

// Checks just adInteger, as a 32-bit range, and adDouble; a value for a column of another type is
// accepted unseen.
bool ConnectionImpl::StoresValue(int ado_type, const Value& value) {
  const bool integer = ado_type == adInteger;
  if (!integer && ado_type != adDouble) return true;
  switch (value.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kInteger:
      return !integer || FitsInt32(static_cast<long double>(value.AsInteger()));
    case Value::Kind::kReal:
      // A float goes into an integer column cut to its whole part.
      return std::isfinite(value.AsReal()) &&
             (!integer || FitsInt32(std::trunc(static_cast<long double>(value.AsReal()))));
    case Value::Kind::kText: {
      // The driver reads the text as a number: blanks around it; an empty
      // text is 0. An integer column takes a decimal fraction, cut to its
      // whole part, but no exponent; a float column takes what strtod reads
      // in full, infinities and NaN aside.
      const std::string t = Trimmed(value.AsText());
      if (t.empty()) return true;
      const char* begin = t.c_str();
      char* end = nullptr;
      // strtod reports overflow through errno but does not clear an earlier error, which would
      // make the test at the end refuse a good number.
      errno = 0;
      if (integer) {
        // For "-12.70", i is 1, digits stops at 3 on the '.', and rest finds nothing after it, so
        // "-12" is range-checked. "1e3" is refused because rest stops at 'e', and ".5" because
        // digits equals i.
        std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
        const std::size_t digits = t.find_first_not_of("0123456789", i);
        std::size_t rest = digits;
        if (rest != std::string::npos && t[rest] == '.') {
          rest = t.find_first_not_of("0123456789", rest + 1);
        }
        if (rest != std::string::npos || digits == i) return false;
        // When the text is all digits, digits is npos and substr takes the whole of it. A number
        // too large for long double becomes infinity, which FitsInt32 refuses.
        const long double whole = std::strtold(t.substr(0, digits).c_str(), &end);
        return FitsInt32(whole);
      }
      // strtod takes "inf", "infinity" and "nan" in any case, so they are looked for in a lowered
      // copy.
      const std::string lower = LowerAscii(t);
      if (lower.find("inf") != std::string::npos || lower.find("nan") != std::string::npos) {
        return false;
      }
      const double d = std::strtod(begin, &end);
      // The end test refuses a text read in part: "12abc" stops at 'a'.
      return errno == 0 && *end == '\0' && std::isfinite(d);
    }
    case Value::Kind::kBinary:
      return false;
  }
  return true;
}

std::string ServerIndexNameAsGiven(const std::string& name, std::string_view table) {
  return ServerIndexNameAsGiven(name, std::vector<std::string>{std::string(table)});
}

// Undoes ServerIndexStoredName, as far as the name shows that form; any other name comes back
// unchanged. The result is in lower case, because the stored form does not keep the case first
// given.
std::string ServerIndexNameAsGiven(const std::string& name,
                                   const std::vector<std::string>& tables) {
  // At 32 characters or fewer nothing would be left in front of a digest.
  if (name.size() <= 32) return name;
  const std::string hex = name.substr(name.size() - 32);
  if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return name;
  const std::string base = name.substr(0, name.size() - 32);
  // The part whose MD5 the name ends with, whatever the table was called
  // when the index was made.
  for (std::size_t at = 1; at < base.size(); ++at) {
    // Tries each proper prefix, shortest first. In "ixaorders" followed by the MD5 of "ixa", the
    // prefix of length 3 matches and "ixa" is returned, without any need to know the table.
    if (Md5Hex(std::string_view(base).substr(0, at)) == hex) return base.substr(0, at);
  }
  // Reached when the digest fits no prefix: the first table whose lowered name ends the base is
  // cut off. With "ixaorders" and "Orders", at is 9 - 6 = 3, leaving "ixa".
  for (const std::string& table : tables) {
    const std::string tail = LowerAscii(table);
    // Equal length is skipped too, since cutting the table would leave an empty index name.
    if (base.size() <= tail.size()) continue;
    const std::size_t at = base.size() - tail.size();
    if (base.compare(at, tail.size(), tail) == 0) return base.substr(0, at);
  }
  return name;
}

// The digest covers the lowered index name alone, not the table; ServerIndexNameAsGiven depends on
// this to find the name after the table is renamed.
std::string ServerIndexStoredName(std::string_view name, std::string_view table) {
  const std::string lower = LowerAscii(name);
  return lower + LowerAscii(table) + Md5Hex(lower);
}

}  // namespace qel::db
