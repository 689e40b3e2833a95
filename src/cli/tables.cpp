/*
 * Answers questions about a table (its row count, its indexes, a column's type name) through
 * read-only recordsets. OpenForReading turns an engine error into a null pointer and a reason, and
 * the other lookups use such a null as the signal to try a second way. An error raised later,
 * while rows are being read, is caught where the reading is done.
 */
#include "cli/tables.h"

#include "db/connection_string.h"
#include "db/sqlite/sqlite_provider.h"

namespace qel::cli {

namespace {

std::string TextOf(const db::Value& v) {
  return v.kind() == db::Value::Kind::kText ? v.AsText() : std::string();
}

}  // namespace

std::unique_ptr<db::Recordset> OpenForReading(db::Connection& conn, std::string_view table,
                                              std::string& why_not) {
  auto rs = std::make_unique<db::Recordset>();
  try {
    rs->Open(table, conn, db::adOpenDynamic, db::adLockReadOnly);
  } catch (const db::Error& e) {
    why_not = e.Description();
    return nullptr;
  }
  return rs;
}

std::optional<std::int64_t> CountRows(db::Connection& conn, std::string_view table) {
  std::string why_not;
  // A provider that takes no statement fails here or in the read below; either way, as with a
  // count that is not an integer, control falls through to counting row by row. The reason is
  // dropped.
  if (auto rs = OpenForReading(conn, "SELECT COUNT(*) AS n FROM " + std::string(table), why_not)) {
    try {
      const db::Value n = rs->Fields("n").GetValue();
      if (n.kind() == db::Value::Kind::kInteger) return n.AsInteger();
    } catch (const db::Error&) {
    }
  }
  auto rs = OpenForReading(conn, table, why_not);
  if (!rs) return std::nullopt;
  try {
    std::int64_t n = 0;
    for (; !rs->Eof(); rs->MoveNext()) ++n;
    return n;
  } catch (const db::Error&) {
    return std::nullopt;
  }
}

// Tries sqlite_master first and takes a failure to open it as the sign of a server. That first
// reason stays in engine_why, so the caller is told only why the server's catalog could not be
// read. Once sqlite_master has opened, an error while reading it ends the lookup without trying
// the server.
std::optional<std::vector<std::string>> IndexNames(db::Connection& conn, std::string_view table,
                                                   std::string& why_not) {
  std::vector<std::string> names;
  std::string engine_why;
  // The embedded engine: every index of the database, with its table.
  if (auto rs = OpenForReading(conn, "sqlite_master", engine_why)) {
    try {
      for (; !rs->Eof(); rs->MoveNext()) {
        if (TextOf(rs->Fields("type").GetValue()) != "index") continue;
        if (!db::EqualsNoCase(TextOf(rs->Fields("tbl_name").GetValue()), table)) continue;
        if (rs->Fields("sql").GetValue().IsNull()) continue;  // made for a constraint
        names.push_back(db::SqliteLogicalIndexName(TextOf(rs->Fields("name").GetValue())));
      }
      return names;
    } catch (const db::Error& e) {
      why_not = e.Description();
      return std::nullopt;
    }
  }
  // A server: its catalog view, through a statement.
  std::string quoted;
  // Doubles each single quote so that the name stays inside the N'...' literal: o'b becomes o''b.
  for (char c : table) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  auto rs = OpenForReading(conn,
                           "SELECT name FROM sys.indexes WHERE object_id = OBJECT_ID(N'" + quoted +
                               "') AND name IS NOT NULL",
                           why_not);
  if (!rs) return std::nullopt;
  try {
    for (; !rs->Eof(); rs->MoveNext()) names.push_back(TextOf(rs->Fields("name").GetValue()));
  } catch (const db::Error& e) {
    why_not = e.Description();
    return std::nullopt;
  }
  return names;
}

bool HasIndex(const std::vector<std::string>& names, std::string_view index,
              std::string_view table) {
  // Some servers keep an index under an internal name that begins with the
  // index's and the table's names in lower case.
  const std::string internal = db::LowerAscii(index) + db::LowerAscii(table);
  for (const std::string& n : names) {
    if (db::EqualsNoCase(n, index)) return true;
    // For index NoteID on table notes the prefix is "noteidnotes", so a name such as
    // "NoteIDnotes_1" matches. A name shorter than the prefix compares unequal, without an error.
    if (db::LowerAscii(n).compare(0, internal.size(), internal) == 0) return true;
  }
  return false;
}

std::string TypeName(int ado_type) {
  switch (ado_type) {
    case db::adLongVarWChar:
      return "NTEXT";
    case db::adVarWChar:
      return "NVARCHAR";
    case db::adWChar:
      return "NCHAR";
    case db::adLongVarChar:
      return "TEXT";
    case db::adVarChar:
      return "VARCHAR";
    case db::adChar:
      return "CHAR";
    case db::adLongVarBinary:
      return "IMAGE";
    case db::adVarBinary:
      return "VARBINARY";
    case db::adBinary:
      return "BINARY";
    case db::adInteger:
      return "INT";
    case db::adSmallInt:
      return "SMALLINT";
    case db::adBigInt:
      return "BIGINT";
    case db::adDouble:
      return "FLOAT";
    default:
      // A type not listed still gets a readable name, so 999 gives "type 999".
      return "type " + std::to_string(ado_type);
  }
}

}  // namespace qel::cli
