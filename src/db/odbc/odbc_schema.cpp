/*
 * Answers schema requests about one table or view from SQL Server's catalog views. SchemaRows
 * first looks the name up as an object, then runs the query for the requested schema and arranges
 * its columns into the rowset's order. Catalog queries go through Query, which keeps their rows in
 * the caller's memo under the exact query text, so requests that build the same text share one
 * trip to the server. A name that matches no table or view gives an empty rowset, not an error.
 */
#include "db/odbc/odbc_schema.h"

#include <cctype>
#include <string>

#include "db/adodb.h"
#include "db/connection_string.h"
#include "db/odbc/odbc_recordset.h"
#include "db/schema.h"

namespace qel::db::odbc {

namespace {

using Rows = std::vector<std::vector<Value>>;

// Whether a catalog query failed on a table that another session dropped
// while the query read the catalog: the test server's views read the
// tables of every database, and say so then. Asked again, it answers.
bool DroppedMeanwhile(const Error& e) {
  return e.Description().find("could not open relation with OID") != std::string::npos;
}

// Every row of `select`, its columns in order: from `memo` when it was
// asked before.
Rows Query(const std::shared_ptr<Session>& session, CatalogMemo& memo, const std::string& select) {
  // The caller gets a copy, so it may change or move from the rows without harming the memo.
  if (const auto it = memo.find(select); it != memo.end()) return it->second;
  for (int attempt = 1;; ++attempt) {
    try {
      OdbcRecordset rs(session, select, adOpenForwardOnly, adLockReadOnly);
      Rows rows;
      const std::size_t n = rs.ColumnCount();
      for (; !rs.Eof(); rs.MoveNext()) {
        std::vector<Value> row;
        for (std::size_t i = 0; i < n; ++i) row.push_back(rs.GetValue(static_cast<int>(i)));
        rows.push_back(std::move(row));
      }
      memo.emplace(select, rows);
      return rows;
    } catch (const Error& e) {
      // Only a table dropped meanwhile is worth asking again; the fifth such failure, or any other
      // error, goes to the caller. Rows read before the failure are discarded with the attempt,
      // and nothing enters the memo until a query has been read to its end.
      if (attempt == 5 || !DroppedMeanwhile(e)) throw;
    }
  }
}

// Removes white space at the end only. The cast matters because std::isspace is undefined for
// negative char values.
std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// NULL and other kinds that are not text become an empty string, so callers need no test of their
// own.
std::string TextOf(const Value& v) {
  return v.kind() == Value::Kind::kText ? v.AsText() : std::string();
}

Value IndexName(const Value& stored, std::string_view table) {
  if (stored.kind() != Value::Kind::kText) return stored;
  return Value::Text(ServerIndexNameAsGiven(stored.AsText(), table));
}

}  // namespace

std::vector<std::vector<Value>> SchemaRows(const std::shared_ptr<Session>& session, int schema,
                                           std::string_view table, CatalogMemo& memo) {
  // OBJECT_ID(N'[name]'): the name as one part, whatever it holds.
  std::string literal = "N'";
  // Two quotings are nested: QuoteName makes the name one identifier, and doubling the apostrophes
  // makes that a string literal. O'Brien becomes [O'Brien] and then N'[O''Brien]'.
  for (char c : session->QuoteName(table)) {
    literal += c;
    if (c == '\'') literal += '\'';
  }
  literal += "'";
  const std::string id = "OBJECT_ID(" + literal + ")";

  Rows found = Query(
      session, memo,
      "SELECT name, type FROM sys.objects WHERE object_id = " + id + " AND type IN ('U', 'V')");
  // Takes keys in both directions, those that point at the table and those that it holds. A key
  // from the table to itself meets both conditions but still comes once. The query already returns
  // the columns in rowset order, so its rows pass through unchanged, one for each column of a key.
  if (schema == adSchemaForeignKeys) {
    if (found.empty()) return {};
    return Query(session, memo,
                 "SELECT OBJECT_NAME(f.referenced_object_id), rc.name, "
                 "OBJECT_NAME(f.parent_object_id), pc.name, fc.constraint_column_id, f.name "
                 "FROM sys.foreign_keys f JOIN sys.foreign_key_columns fc ON "
                 "fc.constraint_object_id = f.object_id JOIN sys.columns pc ON pc.object_id = "
                 "fc.parent_object_id AND pc.column_id = fc.parent_column_id JOIN sys.columns rc "
                 "ON rc.object_id = fc.referenced_object_id AND rc.column_id = "
                 "fc.referenced_column_id WHERE f.referenced_object_id = " +
                     id + " OR f.parent_object_id = " + id +
                     " ORDER BY f.name, fc.constraint_column_id");
  }
  if (found.empty()) return {};
  // The rows carry the name as the server stores it, which may differ in case from the one asked
  // for.
  const Value name = found[0][0];
  // sys.objects.type is a char(2) column, so a view comes back as V and a blank; without Trim it
  // would be taken for a table.
  const bool view = Trim(TextOf(found[0][1])) == "V";
  Rows rows;
  switch (schema) {
    case adSchemaTables:
      rows.push_back({name, Value::Text(view ? "VIEW" : "TABLE")});
      break;
    case adSchemaColumns: {
      // Field.Type as a recordset on the table reports it.
      OdbcRecordset types(session,
                          "SELECT * FROM " + session->QuoteName(TextOf(name)) + " WHERE 1=0",
                          adOpenForwardOnly, adLockReadOnly);
      for (std::vector<Value>& c :
           Query(session, memo,
                 "SELECT c.name, c.column_id, CASE WHEN d.object_id IS NULL THEN 0 ELSE 1 END, "
                 "d.definition, CAST(c.is_nullable AS INT), t.name, CAST(c.is_identity AS INT) "
                 "FROM sys.columns c JOIN sys.types t ON t.user_type_id = c.user_type_id LEFT "
                 "JOIN sys.default_constraints d ON d.object_id = c.default_object_id WHERE "
                 "c.object_id = " +
                     id + " ORDER BY c.column_id")) {
        int type = adVariant;
        // A column whose type the recordset cannot report keeps adVariant, so that one column does
        // not cost the caller the whole rowset.
        try {
          type = types.FieldType(types.FieldIndex(TextOf(c[0])));
        } catch (const Error&) {
        }
        rows.push_back({name, c[0], c[1], c[2], c[3], c[4], Value::Integer(type), c[5], c[6]});
      }
      break;
    }
    case adSchemaIndexes:
    case adSchemaPrimaryKeys: {
      // Indexes and primary keys use the same text, so the second of the two requests is answered
      // from the memo. There is one row for each key column: an index on (a, b) gives ordinals 1
      // and 2. Included columns have ordinal 0 and are left out, as is the nameless entry of a
      // heap.
      const Rows indexes = Query(
          session, memo,
          "SELECT i.name, CAST(i.is_primary_key AS INT), CAST(i.is_unique AS INT), "
          "ic.key_ordinal, c.name FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = "
          "i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = "
          "ic.object_id AND c.column_id = ic.column_id WHERE i.object_id = " +
              id +
              " AND i.name IS NOT NULL AND ic.key_ordinal > 0 ORDER BY i.name, ic.key_ordinal");
      for (const std::vector<Value>& i : indexes) {
        const Value index = IndexName(i[0], TextOf(name));
        if (schema == adSchemaIndexes) {
          rows.push_back({name, index, i[1], i[2], i[3], i[4]});
        } else if (i[1] == Flag(true)) {
          rows.push_back({name, i[4], i[3], index});
        }
      }
      break;
    }
    case adSchemaCheckConstraints:
      for (std::vector<Value>& c : Query(session, memo,
                                         "SELECT name, definition FROM sys.check_constraints WHERE "
                                         "parent_object_id = " +
                                             id + " ORDER BY name")) {
        rows.push_back({name, c[0], c[1]});
      }
      break;
    case adSchemaTablePrivileges:
      // State G is a plain grant and W a grant that may be passed on, which the last column
      // reports as 1. Denials are left out.
      for (std::vector<Value>& p :
           Query(session, memo,
                 "SELECT USER_NAME(p.grantor_principal_id), USER_NAME(p.grantee_principal_id), "
                 "p.permission_name, CASE WHEN p.state = 'W' THEN 1 ELSE 0 END FROM "
                 "sys.database_permissions p WHERE p.class = 1 AND p.major_id = " +
                     id + " AND p.state IN ('G', 'W') ORDER BY 2, 3")) {
        rows.push_back({name, p[0], p[1], p[2], p[3]});
      }
      break;
    case adSchemaTriggers:
      for (std::vector<Value>& t :
           Query(session, memo,
                 "SELECT name FROM sys.triggers WHERE parent_id = " + id + " ORDER BY name")) {
        rows.push_back({name, t[0]});
      }
      break;
    // Reached only when the table exists; for an unknown name the empty result has been returned
    // before the schema number is looked at.
    default:
      throw Error(errc::kNotSupported,
                  "Object or provider is not capable of performing requested operation (schema " +
                      std::to_string(schema) + ").");
  }
  return rows;
}

}  // namespace qel::db::odbc
