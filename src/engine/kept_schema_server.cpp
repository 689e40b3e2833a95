// A server's catalog views give the definition of notes piece by piece: its
// columns with their types, defaults, collations and identities; its keys,
// indexes, checks, triggers, foreign keys and permissions. The new table is
// created with the columns and the primary key and unique constraints (the
// rows of notes satisfy them); the checks and foreign keys of notes are
// added after the renames as trusted as they were; the foreign keys of other
// tables that point at notes are dropped (they point at old_notes after the
// rename) and made again on the converted notes, checked against their rows.
// An identity column takes the copied values (IDENTITY_INSERT, on the
// copying session) and goes on from where the identity of notes was.

#include <cctype>
#include <map>
#include <set>
#include <string>

#include "conversion/qeldb_global.h"
#include "db/connection_string.h"
#include "db/schema.h"
#include "engine/kept_schema_engines.h"
#include "engine/streamer_statements.h"

namespace qel::engine {

namespace {

using namespace qeldbGlobal;

// The table read: notes, or (for what the converted notes lacks) old_notes.
struct Source {
  // Goes into the queries as a string literal and is compared with the catalog's bare object names
  // in ReadForeignKeys, so it stands here without brackets or a schema.
  std::string table;
  // This is SQL text and not a number: each query pastes it in unquoted and the server resolves
  // it. When no such object exists it is NULL and the comparisons with it match no row.
  std::string id;    // OBJECT_ID(N'table')
  // Points at a local of ServerKeptSchema, as index_names does, so a Source must not outlive that
  // call. The readers share the one object, so a name given to a key cannot be given again to a
  // trigger.
  FreeNames* names;  // of the database, for the converted table's objects
  // The names the indexes of other tables than new_notes are kept under, in
  // lower case.
  const std::set<std::string>* index_names;
};

// NULL and the kinds not handled here become an empty string, and callers read empty as absent: no
// collation, no filter, no column of a permission. The queries therefore cast other types, such as
// an identity's seed, to NVARCHAR or INT first.
std::string Text(const db::Value& v) {
  if (v.kind() == db::Value::Kind::kText) return v.AsText();
  if (v.kind() == db::Value::Kind::kInteger) return std::to_string(v.AsInteger());
  return std::string();
}

// NULL gives 0, and so does text that does not begin with a number, so a flag that is missing
// reads as not set.
std::int64_t NumberOf(const db::Value& v) {
  if (v.kind() == db::Value::Kind::kInteger) return v.AsInteger();
  if (v.kind() == db::Value::Kind::kText) return std::atoll(v.AsText().c_str());
  return 0;
}

// A closing bracket inside the name is doubled, or it would end the name early: a]b becomes
// [a]]b]. An opening bracket needs no such care.
std::string Bracketed(const std::string& name) {
  std::string q = "[";
  for (char c : name) {
    q += c;
    if (c == ']') q += ']';
  }
  return q + "]";
}

// A quote inside the text is doubled, so it's becomes N'it''s'. The N prefix makes it a Unicode
// literal, which keeps characters outside the database's code page.
std::string Literal(const std::string& text) {
  std::string q = "N'";
  for (char c : text) {
    q += c;
    if (c == '\'') q += '\'';
  }
  return q + "'";
}

// Whether a catalog query failed on a table that another session dropped
// while the query read the catalog: the test server's views read the
// tables of every database, and say so then. Asked again, it answers.
bool DroppedMeanwhile(const db::Error& e) {
  // The error is known by the words of its description, so a server that words it otherwise gets
  // no second try from ForEachRow.
  return e.Description().find("could not open relation with OID") != std::string::npos;
}

// The name an index was given: the test server keeps it under a name made
// of its table's name when it was made, which for notes and old_notes may
// be any of the three.
std::string IndexName(const std::string& stored) {
  return db::ServerIndexNameAsGiven(stored, {kNewTable, kOldTable, kCurrentTable});
}

// Every row of `select`, each column by its name.
template <class Row>
void ForEachRow(db::Connection& conn, const std::string& select, Row&& row) {
  // The query is opened at most five times: the first four failures of this kind start again with
  // a fresh recordset, the fifth is thrown on, as is any other error at once.
  for (int attempt = 1;; ++attempt) {
    db::Recordset rs;
    try {
      rs.Open(select, conn, db::adOpenForwardOnly, db::adLockReadOnly);
    } catch (const db::Error& e) {
      if (attempt < 5 && DroppedMeanwhile(e)) continue;
      throw;
    }
    // The rows are read outside the try block on purpose. The callbacks append to the schema being
    // built, so starting again after some rows were handled would add those rows twice.
    for (; !rs.Eof(); rs.MoveNext()) row(rs);
    rs.Close();
    return;
  }
}

// `column` is the alias that the query gives with AS, so renaming an alias in a query means
// renaming it in its callback too.
db::Value Get(db::Recordset& rs, const char* column) { return rs.Fields(column).GetValue(); }

// The separator is put in once the result holds something, so {"[a]", "[b] DESC"} gives "[a], [b]
// DESC" and an empty list gives an empty string.
std::string Join(const std::vector<std::string>& parts) {
  std::string s;
  for (const std::string& p : parts) s += (s.empty() ? "" : ", ") + p;
  return s;
}

// The column's type as CREATE TABLE names it; empty for a type whose values
// a copy cannot write (a row version).
std::string TypeOf(db::Recordset& rs) {
  const std::string name = Text(Get(rs, "type"));
  const std::string type = db::LowerAscii(name);
  // This is tested before the built-in names, since a user's type may carry any name. It is
  // written with its schema and without a length, because the length belongs to the type's own
  // definition.
  if (NumberOf(Get(rs, "udt")) != 0) {
    return Bracketed(Text(Get(rs, "type_schema"))) + "." + Bracketed(name);
  }
  // The server fills such a column itself and refuses values written to it. The empty result makes
  // ReadColumns report the column and leave it out.
  if (type == "timestamp" || type == "rowversion") return "";
  const std::int64_t length = NumberOf(Get(rs, "length"));
  // The catalog gives a length of -1 for the MAX types, so varchar with -1 becomes varchar(MAX)
  // and with 50 varchar(50).
  const std::string size = length == -1 ? "MAX" : std::to_string(length);
  if (type == "char" || type == "varchar" || type == "binary" || type == "varbinary") {
    return type + "(" + size + ")";
  }
  if (type == "nchar" || type == "nvarchar") {
    // The catalog counts bytes, and these types are declared in units of two bytes: a length of
    // 200 is nvarchar(100). MAX is picked out first, as -1 / 2 would come out as 0.
    return type + "(" + (length == -1 ? size : std::to_string(length / 2)) + ")";
  }
  if (type == "decimal" || type == "numeric") {
    // Both numbers are written, since a bare decimal would take the server's default scale of 0
    // and round the copied values.
    return type + "(" + Text(Get(rs, "prec")) + ", " + Text(Get(rs, "scale")) + ")";
  }
  if (type == "datetime2" || type == "time" || type == "datetimeoffset") {
    // For these types the scale is the number of digits of the fraction of a second, as in
    // datetime2(3). Left out, it would fall back to the default of 7.
    return type + "(" + Text(Get(rs, "scale")) + ")";
  }
  if (type == "float") return "float(" + Text(Get(rs, "prec")) + ")";
  // What is left, such as int, bit or datetime, is written by its name alone.
  return type;
}

// What check tells of a column: one beyond the four (added to the converted
// notes and filled from old_notes), the default and identity of one of the
// four.
void ColumnItems(db::Recordset& rs, const std::string& name, const std::string& type,
                 const std::string& definition, bool nullable, const std::string& default_name,
                 KeptSchema& kept) {
  // `definition` comes from ReadColumns with type, collation, identity and default but without
  // NULL or NOT NULL, so that the statements below can choose that themselves.
  const bool ident = NumberOf(Get(rs, "ident")) != 0;
  const db::Value dflt = Get(rs, "dflt");
  const bool four = IsConversionColumn(name);
  const std::string notes = kCurrentTable;
  if (!four) {
    // A column without a default is added open to NULL, filled, then closed.
    const bool close_after = !nullable && dflt.IsNull();
    // With a default, a NOT NULL column can be added in one step, because the server fills the
    // existing rows from the default. Without one, adding it as NOT NULL to a table with rows
    // would fail.
    std::vector<std::string> s = {"ALTER TABLE " + notes + " ADD " + definition +
                                  (nullable || close_after ? " NULL" : " NOT NULL")};
    // The server does not allow an UPDATE of an identity column, so the values are filled in for
    // other columns only. The rows are paired by the note's id, and the values of old_notes
    // replace what a default put there.
    if (!ident) {
      s.push_back("UPDATE n SET n." + Bracketed(name) + " = o." + Bracketed(name) + " FROM " +
                  notes + " n JOIN " + kOldTable + " o ON o." + kNoteID + " = n." + kNoteID);
    }
    // This has to follow the UPDATE: until then the rows hold NULL and the server would refuse the
    // change.
    if (close_after) {
      s.push_back("ALTER TABLE " + notes + " ALTER COLUMN " + Bracketed(name) + " " + type +
                  " NOT NULL");
    }
    // A column outside the four is one item as a whole. Its default and identity are already part
    // of `definition`, so the return skips the separate items below.
    kept.items.push_back({"extra_columns", name, "column " + name, s});
    return;
  }
  if (!dflt.IsNull()) {
    // An empty `default_name` means that the server named the constraint itself. The CONSTRAINT
    // part is then left out and the server makes up a name again.
    kept.items.push_back(
        {"default",
         name,
         "the default of column " + name,
         {"ALTER TABLE " + notes + " ADD " +
          (default_name.empty() ? "" : "CONSTRAINT " + Bracketed(default_name) + " ") + "DEFAULT " +
          Text(dflt) + " FOR " + Bracketed(name)}});
  }
  // The list of statements is empty because ALTER TABLE cannot give an identity to a column that
  // exists already.
  if (ident) kept.items.push_back({"identity", name, "the identity of column " + name, {}});
}

// Adds a definition for each column that can be carried and sets `identity` when one of them has
// an identity. It does not reset `identity`, so the caller starts it at false. It runs before
// ReadKeys and ReadChecks, which append to the same list.
void ReadColumns(db::Connection& conn, const Source& src, const std::string& text_type,
                 KeptSchema& kept, std::vector<std::string>& definitions, bool& identity) {
  // The types are joined by user_type_id, which gives one row per column even for an alias type,
  // where system_type_id would match the base type as well. The LEFT JOIN keeps the columns
  // without a default, and the order by column_id keeps the columns in the order they have in the
  // table.
  ForEachRow(
      conn,
      std::string("SELECT c.name AS name, t.name AS type, CAST(t.is_user_defined AS INT) AS udt, "
                  "SCHEMA_NAME(t.schema_id) AS type_schema, CAST(c.max_length AS INT) AS length, "
                  "CAST(c.precision AS INT) AS prec, CAST(c.scale AS INT) AS scale, "
                  "CAST(c.is_nullable AS INT) AS nullable, c.collation_name AS collation, "
                  "CAST(c.is_identity AS INT) AS ident, CAST(c.is_computed AS INT) AS computed, "
                  "d.definition AS dflt, d.name AS dflt_name, CAST(d.is_system_named AS INT) AS "
                  "dflt_system, CAST(IDENT_SEED(" +
                  Literal(src.table) +
                  ") AS NVARCHAR(40)) AS seed, "
                  "CAST(IDENT_INCR(" +
                  Literal(src.table) +
                  ") AS NVARCHAR(40)) AS incr FROM sys.columns c JOIN "
                  "sys.types t ON t.user_type_id = c.user_type_id LEFT JOIN "
                  "sys.default_constraints d ON d.object_id = c.default_object_id WHERE "
                  "c.object_id = ") +
          src.id + " ORDER BY c.column_id",
      [&](db::Recordset& rs) {
        const std::string name = Text(Get(rs, "name"));
        const bool body = db::EqualsNoCase(name, kNoteText);
        // The return comes before anything else is recorded, so a computed column is neither
        // defined nor copied and gets no item for check.
        if (NumberOf(Get(rs, "computed")) != 0) {
          kept.cannot_carry.push_back(
              {"computed_column", "Column " + name +
                                      " of notes is computed: --keep-schema leaves it out "
                                      "of the converted notes (old_notes keeps it)."});
          return;
        }
        // The text column takes the type that the conversion asks for, and TypeOf is not asked
        // about its present one. Its collation, default and nullability are still taken from the
        // table read.
        const std::string type = body ? text_type : TypeOf(rs);
        if (type.empty()) {
          kept.cannot_carry.push_back(
              {"column_type", "Column " + name + " of notes is of type " + Text(Get(rs, "type")) +
                                  ", whose values the server makes itself: --keep-schema "
                                  "cannot copy them."});
          return;
        }
        // The parts are joined in this order: name, type, collation, identity, default,
        // nullability. For example: [Code] varchar(20) COLLATE Latin1_General_CI_AS DEFAULT ('x')
        // NOT NULL.
        std::string d = Bracketed(name) + " " + type;
        const std::string collation = Text(Get(rs, "collation"));
        // Columns that hold no characters have NULL here, read as empty, and get no COLLATE.
        if (!collation.empty()) d += " COLLATE " + collation;
        if (NumberOf(Get(rs, "ident")) != 0) {
          d += " IDENTITY(" + Text(Get(rs, "seed")) + ", " + Text(Get(rs, "incr")) + ")";
          // Tells ServerKeptSchema to put IDENTITY_INSERT around the copy, without which the
          // server refuses explicit values for this column.
          identity = true;
        }
        const db::Value dflt = Get(rs, "dflt");
        std::string default_name;
        if (!dflt.IsNull()) {
          if (NumberOf(Get(rs, "dflt_system")) == 0) {
            // The old constraint stays on the old table under its name, and constraint names are
            // unique within a schema, so the new one needs another. A default that the server
            // named itself is written without a name, which avoids the clash too.
            default_name = src.names->For(Text(Get(rs, "dflt_name")));
            kept.renamed.push_back({"default", Text(Get(rs, "dflt_name")), default_name});
            d += " CONSTRAINT " + Bracketed(default_name);
          }
          d += " DEFAULT " + Text(dflt);
        }
        const bool nullable = NumberOf(Get(rs, "nullable")) != 0;
        // NULL or NOT NULL is added here and not in `d`, because ColumnItems gets `d` and may have
        // to add the column as NULL first.
        definitions.push_back(d + (nullable ? " NULL" : " NOT NULL"));
        // The text column is left out of this list because its value is converted and not copied
        // as it is. The names are stored without brackets.
        if (!body) kept.copied.push_back(name);
        ColumnItems(rs, name, type, d, nullable, default_name, kept);
      });
}

// The primary key and the unique constraints, in the new table's definition.
void ReadKeys(db::Connection& conn, const Source& src, KeptSchema& kept,
              std::vector<std::string>& definitions) {
  struct Key {
    std::string name, kind;
    bool primary = false;
    std::vector<std::string> columns;
  };
  std::vector<Key> keys;
  // No index has a negative id, so the first row is sure to start a new key.
  std::int64_t last = -1;
  // The query gives one row for each column of a key. The grouping below needs the order by
  // index_id, and key_ordinal puts the columns in their place within the key. Columns with a
  // key_ordinal of 0 are not part of the key itself and are left out.
  ForEachRow(conn,
             std::string("SELECT i.index_id AS id, i.name AS name, CAST(i.is_primary_key AS INT) "
                         "AS pk, i.type_desc AS kind, c.name AS col, CAST(ic.is_descending_key "
                         "AS INT) AS descending FROM sys.indexes i JOIN sys.index_columns ic ON "
                         "ic.object_id = i.object_id AND ic.index_id = i.index_id JOIN "
                         "sys.columns c ON c.object_id = ic.object_id AND c.column_id = "
                         "ic.column_id WHERE i.object_id = ") +
                 src.id +
                 " AND (i.is_primary_key = 1 OR i.is_unique_constraint = 1) AND ic.key_ordinal "
                 "> 0 ORDER BY i.index_id, ic.key_ordinal",
             [&](db::Recordset& rs) {
               const std::int64_t id = NumberOf(Get(rs, "id"));
               // A change of id starts the next key. Rows (1, A), (1, B), (2, C) give a key on A
               // and B and then one on C.
               if (id != last) {
                 keys.push_back({IndexName(Text(Get(rs, "name"))),
                                 Text(Get(rs, "kind")),
                                 NumberOf(Get(rs, "pk")) != 0,
                                 {}});
                 last = id;
               }
               keys.back().columns.push_back(Bracketed(Text(Get(rs, "col"))) +
                                             (NumberOf(Get(rs, "descending")) ? " DESC" : ""));
             });
  for (const Key& k : keys) {
    // The name is asked for once and used in both places below, since a second call would give a
    // different one.
    const std::string given = src.names->For(k.name);
    kept.renamed.push_back({k.primary ? "primary key" : "unique constraint", k.name, given});
    // `kind` is the catalog's CLUSTERED or NONCLUSTERED and is pasted in as it is, giving for
    // example: CONSTRAINT [given] PRIMARY KEY CLUSTERED ([A], [B] DESC).
    const std::string key = "CONSTRAINT " + Bracketed(given) +
                            (k.primary ? " PRIMARY KEY " : " UNIQUE ") + k.kind + " (" +
                            Join(k.columns) + ")";
    // The same text serves as a line of CREATE TABLE here and after ALTER TABLE ... ADD in the
    // item below.
    definitions.push_back(key);
    kept.items.push_back(
        {k.primary ? "primary_key" : "index",
         k.name,
         std::string(k.primary ? "the primary key " : "the unique constraint ") + k.name,
         {std::string("ALTER TABLE ") + kCurrentTable + " ADD " + key}});
  }
}

// Writes each index twice: on new_notes, for the table being built, and on notes, for the item
// that check uses once the tables have been renamed. Indexes that belong to a key or a unique
// constraint are left to ReadKeys.
void ReadIndexes(db::Connection& conn, const Source& src, KeptSchema& kept) {
  struct Index {
    std::string name, kind, filter;
    bool unique = false;
    std::vector<std::string> keys, included;
  };
  std::vector<Index> indexes;
  std::int64_t last = -1;
  // Types 1 and 2 are the clustered and nonclustered row indexes, which the CREATE INDEX built
  // below can express. Key columns come before included ones, and index_column_id orders the
  // included ones, whose key_ordinal is 0.
  ForEachRow(
      conn,
      std::string("SELECT i.index_id AS id, i.name AS name, CAST(i.is_unique AS INT) AS "
                  "uniq, i.type_desc AS kind, i.filter_definition AS filter, c.name AS "
                  "col, CAST(ic.is_descending_key AS INT) AS descending, "
                  "CAST(ic.is_included_column AS INT) AS included FROM sys.indexes i JOIN "
                  "sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = "
                  "i.index_id JOIN sys.columns c ON c.object_id = ic.object_id AND "
                  "c.column_id = ic.column_id WHERE i.object_id = ") +
          src.id +
          " AND i.is_primary_key = 0 AND i.is_unique_constraint = 0 AND i.type IN (1, 2) "
          "ORDER BY i.index_id, ic.is_included_column, ic.key_ordinal, ic.index_column_id",
      [&](db::Recordset& rs) {
        const std::int64_t id = NumberOf(Get(rs, "id"));
        if (id != last) {
          indexes.push_back({IndexName(Text(Get(rs, "name"))),
                             Text(Get(rs, "kind")),
                             Text(Get(rs, "filter")),
                             NumberOf(Get(rs, "uniq")) != 0,
                             {},
                             {}});
          last = id;
        }
        const std::string col = Bracketed(Text(Get(rs, "col")));
        // An included column has no sort direction, so DESC is considered for key columns only.
        if (NumberOf(Get(rs, "included")) != 0) {
          indexes.back().included.push_back(col);
        } else {
          indexes.back().keys.push_back(col + (NumberOf(Get(rs, "descending")) ? " DESC" : ""));
        }
      });
  for (const Index& ix : indexes) {
    // The name is kept, unless the server keeps an index under the name of
    // the table it was made on and another table holds one made on a
    // new_notes of that name (the text table that revert put aside).
    std::string name = ix.name;
    // An index name has to be unique within its table only, so unlike the constraints an index can
    // keep its name beside old_notes. When the stored form is taken, each pass gets a new name,
    // because FreeNames does not give one twice. It starts from ix.name each time, so suffixes do
    // not pile up.
    while (src.index_names->count(db::ServerIndexStoredName(name, kNewTable)) != 0) {
      name = src.names->For(ix.name);
    }
    if (name != ix.name) kept.renamed.push_back({"index", ix.name, name});
    // An example of the result: CREATE UNIQUE NONCLUSTERED INDEX [ix] ON new_notes ([A], [B] DESC)
    // INCLUDE ([C]) WHERE ([A] IS NOT NULL). The filter comes from the catalog with its own
    // parentheses.
    std::string s = std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + ix.kind + " INDEX " +
                    Bracketed(name) + " ON " + kNewTable + " (" + Join(ix.keys) + ")";
    if (!ix.included.empty()) s += " INCLUDE (" + Join(ix.included) + ")";
    if (!ix.filter.empty()) s += " WHERE " + ix.filter;
    const std::string what =
        std::string("the ") + (ix.unique ? "unique " : "") + "index " + ix.name;
    kept.indexes.push_back({"index", what, {s}});
    // `what` speaks of the index by the name it had, while this is the name it is created under.
    // The two differ when the loop above had to choose another.
    kept.indexes.back().name = name;
    std::string on_notes = s;
    const std::string on = std::string(" ON ") + kNewTable + " (";
    // The search cannot fail, since `s` was put together with this very text. The blanks and the
    // parenthesis make it match the table's name as a whole.
    on_notes.replace(on_notes.find(on), on.size(), std::string(" ON ") + kCurrentTable + " (");
    kept.items.push_back({"index", ix.name, what, {on_notes}});
  }
}

// A trusted check goes into the new table's definition (the rows of notes
// satisfy it); one that is not trusted is added after the renames without
// checking the rows, as it was.
void ReadChecks(db::Connection& conn, const Source& src, KeptSchema& kept,
                std::vector<std::string>& definitions) {
  // The clause comes from the catalog with its parentheses, so CHECK followed by it is complete.
  ForEachRow(conn,
             std::string("SELECT name AS name, definition AS clause, CAST(is_not_trusted AS INT) "
                         "AS untrusted, CAST(is_disabled AS INT) AS disabled FROM "
                         "sys.check_constraints WHERE parent_object_id = ") +
                 src.id + " ORDER BY name",
             [&](db::Recordset& rs) {
               const std::string name = Text(Get(rs, "name"));
               // A check is an object of the schema like a key, so it cannot share its name with
               // the one that stays on old_notes.
               const std::string given = src.names->For(name);
               kept.renamed.push_back({"check constraint", name, given});
               const std::string check =
                   "CONSTRAINT " + Bracketed(given) + " CHECK " + Text(Get(rs, "clause"));
               const bool trusted = NumberOf(Get(rs, "untrusted")) == 0;
               // The item is recorded for both cases, before the trusted ones return.
               kept.items.push_back({"check_constraint",
                                     name,
                                     "the check constraint " + name,
                                     {std::string("ALTER TABLE ") + kCurrentTable +
                                      (trusted ? " ADD " : " WITH NOCHECK ADD ") + check}});
               if (trusted) {
                 definitions.push_back(check);
                 return;
               }
               // WITH NOCHECK leaves the existing rows unread, so rows that break the check do not
               // make the statement fail. Rows written later are still checked.
               std::vector<std::string> s = {std::string("ALTER TABLE ") + kCurrentTable +
                                             " WITH NOCHECK ADD " + check};
               // Disabling a check also makes the server stop trusting it, so a disabled one gets
               // past the return above. NOCHECK CONSTRAINT then turns it off for new rows as well.
               if (NumberOf(Get(rs, "disabled")) != 0) {
                 s.push_back(std::string("ALTER TABLE ") + kCurrentTable + " NOCHECK CONSTRAINT " +
                             Bracketed(given));
               }
               kept.after_swap.push_back({"check_constraint", "the check constraint " + name, s});
             });
}

void ReadTriggers(db::Connection& conn, const Source& src, KeptSchema& kept) {
  ForEachRow(
      conn,
      std::string("SELECT t.name AS name, CAST(t.is_disabled AS INT) AS disabled, m.definition "
                  "AS definition FROM sys.triggers t JOIN sys.sql_modules m ON m.object_id = "
                  "t.object_id WHERE t.parent_id = ") +
          src.id + " ORDER BY t.name",
      [&](db::Recordset& rs) {
        const std::string name = Text(Get(rs, "name"));
        for (const char* ours : kChangeTriggers) {
          // The return ends the callback for this trigger alone, and the remaining rows are still
          // read.
          if (db::EqualsNoCase(name, ours)) return;  // the capture of an online run
        }
        const std::string definition = Text(Get(rs, "definition"));
        // A definition that the server withholds is NULL and arrives here as an empty string, in
        // which no name is found. The trigger is then reported instead of created.
        const std::optional<TextSpan> span = NameAfter(definition, "TRIGGER");
        if (!span) {
          kept.cannot_carry.push_back(
              {"trigger", "The trigger " + name +
                              " of notes: the server does not give its definition (it may be "
                              "encrypted); --keep-schema cannot create it again."});
          return;
        }
        const std::string given = src.names->For(name);
        kept.renamed.push_back({"trigger", name, given});
        // The definition is kept word for word except for the name: CREATE TRIGGER t ON notes ...
        // becomes CREATE TRIGGER given ON notes ... It still says notes, so it has to run after
        // the renames, when notes is the converted table.
        std::vector<std::string> s = {
            definition.substr(0, span->begin) +
            NameLike(std::string_view(definition).substr(span->begin, span->end - span->begin),
                     given, '[', ']') +
            definition.substr(span->end)};
        // The definition does not tell that a trigger is disabled, so that takes a statement of
        // its own. CREATE TRIGGER has to stand alone in its batch, which is why the two are
        // separate entries.
        if (NumberOf(Get(rs, "disabled")) != 0) {
          s.push_back("DISABLE TRIGGER " + Bracketed(given) + " ON " + kCurrentTable);
        }
        kept.after_swap.push_back({"trigger", "the trigger " + name + " (as " + given + ")", s});
        kept.items.push_back({"trigger", name, "the trigger " + name, s});
      });
}

// Turns the catalog's description of an action into SQL: SET_NULL becomes SET NULL and NO_ACTION
// becomes NO ACTION, while CASCADE stays as it is.
std::string Action(const std::string& desc) {
  std::string s = desc;
  for (char& c : s) c = c == '_' ? ' ' : c;
  return s;
}

void ReadForeignKeys(db::Connection& conn, const Source& src, KeptSchema& kept) {
  struct Key {
    // An empty `child` means that the key belongs to notes, an empty `parent` that it points at
    // notes. Other tables stand here as [schema].[table], ready to be pasted in.
    std::string name, child, parent, on_delete, on_update;
    bool trusted = true, disabled = false;
    std::vector<std::string> columns, parent_columns;
  };
  // The map finds the key that a further column belongs to, and `order` keeps the order of the
  // query for the statements.
  std::map<std::string, Key> keys;
  std::vector<std::string> order;
  // The WHERE takes both directions, the keys of notes and the keys of other tables to notes.
  // QUOTENAME brackets the schema and table names on the server, so they must not go through
  // Bracketed again.
  ForEachRow(
      conn,
      std::string(
          "SELECT f.name AS name, QUOTENAME(OBJECT_SCHEMA_NAME(f.parent_object_id)) + '.' + "
          "QUOTENAME(OBJECT_NAME(f.parent_object_id)) AS child, OBJECT_NAME(f.parent_object_id) "
          "AS child_name, OBJECT_NAME(f.referenced_object_id) AS parent_name, "
          "QUOTENAME(OBJECT_SCHEMA_NAME(f.referenced_object_id)) + '.' + "
          "QUOTENAME(OBJECT_NAME(f.referenced_object_id)) AS parent, "
          "f.delete_referential_action_desc AS on_delete, f.update_referential_action_desc AS "
          "on_update, CAST(f.is_not_trusted AS INT) AS untrusted, CAST(f.is_disabled AS INT) AS "
          "disabled, pc.name AS col, rc.name AS parent_col FROM sys.foreign_keys f JOIN "
          "sys.foreign_key_columns fc ON fc.constraint_object_id = f.object_id JOIN sys.columns "
          "pc ON pc.object_id = fc.parent_object_id AND pc.column_id = fc.parent_column_id JOIN "
          "sys.columns rc ON rc.object_id = fc.referenced_object_id AND rc.column_id = "
          "fc.referenced_column_id WHERE f.referenced_object_id = ") +
          src.id + " OR f.parent_object_id = " + src.id +
          " ORDER BY f.name, fc.constraint_column_id",
      [&](db::Recordset& rs) {
        const std::string name = Text(Get(rs, "name"));
        auto [it, fresh] = keys.try_emplace(name);
        Key& k = it->second;
        // A key over several columns comes as several rows. What belongs to the key as a whole is
        // read from the first, and each row adds one pair to the two lists below.
        if (fresh) {
          order.push_back(name);
          k.name = name;
          const bool of_notes = db::EqualsNoCase(Text(Get(rs, "child_name")), src.table);
          const bool to_notes = db::EqualsNoCase(Text(Get(rs, "parent_name")), src.table);
          k.child = of_notes ? std::string() : Text(Get(rs, "child"));
          k.parent = to_notes ? std::string() : Text(Get(rs, "parent"));
          k.on_delete = Action(Text(Get(rs, "on_delete")));
          k.on_update = Action(Text(Get(rs, "on_update")));
          k.trusted = NumberOf(Get(rs, "untrusted")) == 0;
          k.disabled = NumberOf(Get(rs, "disabled")) != 0;
        }
        k.columns.push_back(Bracketed(Text(Get(rs, "col"))));
        // The lists are matched by position: column i of the child refers to column i of the
        // parent, so both must grow together.
        k.parent_columns.push_back(Bracketed(Text(Get(rs, "parent_col"))));
      });
  for (const std::string& name : order) {
    const Key& k = keys.at(name);
    // Both ends empty means that the key leads from notes to notes.
    if (k.child.empty() && k.parent.empty()) {
      kept.cannot_carry.push_back(
          {"self_reference", "The foreign key " + name +
                                 " of notes points at notes itself: --keep-schema does not "
                                 "carry it."});
      continue;
    }
    const bool to_notes = k.parent.empty();
    const std::string table = to_notes ? k.child : kCurrentTable;
    // A key of another table is dropped before it is made again, so its name is free and is kept.
    // A key of notes lives on with old_notes and needs a new name here.
    const std::string given = to_notes ? name : src.names->For(name);
    if (!to_notes) kept.renamed.push_back({"foreign key", name, given});
    std::vector<std::string> s;
    // The drop has to come first, because the ADD that follows uses the same name on the same
    // table.
    if (to_notes) s.push_back("ALTER TABLE " + table + " DROP CONSTRAINT " + Bracketed(name));
    // Without WITH NOCHECK the server checks the existing rows as it adds the key, which makes the
    // key trusted. With it the rows go unread and the key stays untrusted, as it was.
    s.push_back("ALTER TABLE " + table + (k.trusted ? "" : " WITH NOCHECK") + " ADD CONSTRAINT " +
                Bracketed(given) + " FOREIGN KEY (" + Join(k.columns) + ") REFERENCES " +
                (to_notes ? std::string(kCurrentTable) : k.parent) + " (" + Join(k.parent_columns) +
                ") ON DELETE " + k.on_delete + " ON UPDATE " + k.on_update);
    // A new key is enabled when it is added, so a disabled one has to be switched off afterwards.
    if (k.disabled) s.push_back("ALTER TABLE " + table + " NOCHECK CONSTRAINT " + Bracketed(given));
    const std::string what =
        "the foreign key " + name + (to_notes ? " of " + k.child + " to notes" : " of notes");
    const char* kind = to_notes ? "foreign_key_to_notes" : "foreign_key_of_notes";
    // The same statements serve the run after the renames and the item for check.
    kept.after_swap.push_back({kind, what, s});
    kept.items.push_back({kind, name, what, s});
  }
}

void ReadPermissions(db::Connection& conn, const Source& src, KeptSchema& kept) {
  // Class 1 covers objects and their columns. For a permission on the whole table minor_id is 0,
  // COL_NAME gives NULL and `col` is empty. The rows are ordered by grantee, then by permission.
  ForEachRow(conn,
             std::string("SELECT p.permission_name AS permission, p.state_desc AS state, "
                         "USER_NAME(p.grantee_principal_id) AS grantee, COL_NAME(p.major_id, "
                         "p.minor_id) AS col FROM sys.database_permissions p WHERE p.class = 1 "
                         "AND p.major_id = ") +
                 src.id + " ORDER BY 3, 1",
             [&](db::Recordset& rs) {
               const std::string state = Text(Get(rs, "state"));
               const std::string permission = Text(Get(rs, "permission"));
               const std::string grantee = Text(Get(rs, "grantee"));
               const std::string col = Text(Get(rs, "col"));
               const bool deny = state == "DENY";
               // For example: DENY SELECT ON notes ([A]) TO [reader] for one column, or GRANT
               // SELECT ON notes TO [reader] for the whole table.
               std::string s = std::string(deny ? "DENY " : "GRANT ") + permission + " ON " +
                               kCurrentTable + (col.empty() ? "" : " (" + Bracketed(col) + ")") +
                               " TO " + Bracketed(grantee);
               if (state == "GRANT_WITH_GRANT_OPTION") s += " WITH GRANT OPTION";
               kept.after_swap.push_back(
                   {"permission", "the permission " + permission + " of " + grantee, {s}});
             });
}

}  // namespace

// The order of the steps matters. The names in use are gathered before any reader asks for a new
// one, the three readers that add definitions run before CREATE TABLE is put together, and the
// rest fill their own lists. Nothing is changed in the database here; the caller gets the
// statements to run.
KeptSchema ServerKeptSchema(db::Connection& conn, TextType type, const std::string& table) {
  KeptSchema kept;
  // Constraints and triggers are objects of the schema, named once in it;
  // the test server also names a key's index as the key. Those of a
  // new_notes that an earlier run created are its own, given again.
  std::vector<std::string> taken;
  // A lower-case list of index names alone, kept beside `taken`, because ReadIndexes has to know
  // whether another index holds a name and not whether any object does.
  std::set<std::string> index_names;
  const std::string new_id = "OBJECT_ID(" + Literal(kNewTable) + ")";
  // When there is no new_notes its OBJECT_ID is NULL, and a comparison with NULL is not true for
  // any row. Without the IS NULL branch the query would then return nothing and every name would
  // seem free.
  ForEachRow(conn,
             "SELECT name AS name FROM sys.objects WHERE (" + new_id +
                 " IS NULL OR (object_id <> " + new_id + " AND parent_object_id <> " + new_id +
                 "))",
             [&](db::Recordset& rs) { taken.push_back(Text(Get(rs, "name"))); });
  // A table without a clustered index has a row here whose name is NULL, which the query leaves
  // out.
  ForEachRow(conn,
             "SELECT name AS name FROM sys.indexes WHERE name IS NOT NULL AND (" + new_id +
                 " IS NULL OR object_id <> " + new_id + ")",
             [&](db::Recordset& rs) {
               taken.push_back(Text(Get(rs, "name")));
               index_names.insert(db::LowerAscii(Text(Get(rs, "name"))));
             });
  // Made after both queries, since it takes the list of names as it is at this moment.
  FreeNames names(taken);
  // Holds addresses of locals. The function stored in after_swap further down captures nothing, so
  // it can still be called after this one has returned.
  const Source src{table, "OBJECT_ID(" + Literal(table) + ")", &names, &index_names};
  bool is_table = false, is_view = false;
  ForEachRow(conn, std::string("SELECT type AS type FROM sys.objects WHERE object_id = ") + src.id,
             [&](db::Recordset& rs) {
               // The catalog's type is two characters wide and padded, so a table comes as U with
               // a blank after it and would not equal "U" untrimmed.
               std::string t = Text(Get(rs, "type"));
               while (!t.empty() && t.back() == ' ') t.pop_back();
               is_table = t == "U";
               is_view = t == "V";
             });
  // A view returns early with this one entry and an empty `create`, so the caller has to look at
  // cannot_carry before using the rest.
  if (is_view) {
    kept.cannot_carry.push_back(
        {"notes_is_view", "notes is a view: --keep-schema converts a table only."});
    return kept;
  }
  // With no row in the catalog both flags are still false, so a missing table ends here, as does
  // any object that is neither a table nor a view.
  if (!is_table) throw db::Error(kCatalogUnread, "notes is not in the catalog");
  std::vector<std::string> definitions;
  bool identity = false;
  // The columns go first, so that they stand in the CREATE TABLE ahead of the constraints that
  // name them.
  ReadColumns(conn, src, TextTypeSql(type, conn), kept, definitions, identity);
  ReadKeys(conn, src, kept, definitions);
  ReadChecks(conn, src, kept, definitions);
  std::string create = std::string("CREATE TABLE ") + kNewTable + " (\r\n";
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    // The last definition gets no comma, which would be a syntax error before the closing
    // parenthesis.
    create += "  " + definitions[i] + (i + 1 < definitions.size() ? ",\r\n" : "\r\n");
  }
  kept.create = create + ")";
  if (identity) {
    // The setting belongs to the session, and a session can have it on for one table at a time.
    // The OFF in copy_end frees it again.
    kept.copy_begin.push_back(std::string("SET IDENTITY_INSERT ") + kNewTable + " ON");
    kept.copy_end.push_back(std::string("SET IDENTITY_INSERT ") + kNewTable + " OFF");
    // The identity goes on from where that of notes was (above the highest
    // value copied when rows were deleted at the end).
    kept.after_swap.push_back(
        {"identity", "the identity's next value", {}, [](db::Connection& c) {
           // Worked out when it is called, after the renames, because the two values depend on the
           // finished copy and on which table then bears which name.
           std::string last_old, last_new;
           ForEachRow(c,
                      std::string("SELECT CAST(IDENT_CURRENT(") + Literal(kOldTable) +
                          ") AS NVARCHAR(40)) AS last_old, CAST(IDENT_CURRENT(" +
                          Literal(kCurrentTable) + ") AS NVARCHAR(40)) AS last_new",
                      [&](db::Recordset& rs) {
                        last_old = Text(Get(rs, "last_old"));
                        last_new = Text(Get(rs, "last_new"));
                      });
           // Copying explicit values raises the new identity to the highest one copied. If notes
           // had reached 120 and its rows above 110 were deleted, last_old is 120 and last_new
           // 110, so a reseed to 120 makes the next value 121 for a step of 1. When the new
           // identity is level or ahead, or either value is NULL, no statement is needed.
           if (last_old.empty() || last_new.empty() ||
               std::stold(last_old) <= std::stold(last_new)) {
             return std::vector<std::string>{};
           }
           // The test server takes the name as a plain string only.
           return std::vector<std::string>{std::string("DBCC CHECKIDENT ('") + kCurrentTable +
                                           "', RESEED, " + last_old + ")"};
         }});
  }
  // From here on nothing adds to `definitions`, whose text is already in kept.create. These
  // readers still share `names` with the earlier ones.
  ReadIndexes(conn, src, kept);
  ReadTriggers(conn, src, kept);
  ReadForeignKeys(conn, src, kept);
  ReadPermissions(conn, src, kept);
  // A partitioned table: the partition scheme is not carried.
  try {
    // Index id 0 is the table's heap and 1 its clustered index, so one of them tells where the
    // rows themselves are stored.
    ForEachRow(conn,
               std::string("SELECT ds.type AS type FROM sys.indexes i JOIN sys.data_spaces ds ON "
                           "ds.data_space_id = i.data_space_id WHERE i.index_id IN (0, 1) AND "
                           "i.object_id = ") +
                   src.id,
               [&](db::Recordset& rs) {
                 // PS marks a partition scheme, as against a plain filegroup. Testing the
                 // beginning of the text lets padding after it pass.
                 if (Text(Get(rs, "type")).rfind("PS", 0) == 0) {
                   kept.cannot_carry.push_back({"partitioned",
                                                "notes is partitioned: --keep-schema creates the "
                                                "converted table on the default filegroup."});
                 }
               });
  } catch (const db::Error&) {
    // A server without data spaces keeps no partitions either.
  }
  return kept;
}

}  // namespace qel::engine
