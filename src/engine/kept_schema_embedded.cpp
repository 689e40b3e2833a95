// The embedded engine keeps each object's definition as the statement that
// created it, in its schema table: the new table is notes' own CREATE TABLE
// with another name and NoteText's type, which carries the columns, their
// defaults, collations and constraints, the key and the engine's own
// counter (an INTEGER PRIMARY KEY) exactly. Indexes and triggers are their
// own statements again, on the converted notes.
//
// A rename of a table rewrites the foreign keys of other tables that point
// at it, unless the engine's legacy rename is on: the swap renames with it,
// so that those keys name notes throughout and guard the converted table
// once the renames are made (views that read notes read it too). Each key is
// then checked against its rows: no row of the other table may name a note
// that old_notes holds and the converted notes does not.

#include <algorithm>
#include <cctype>
#include <memory>

#include "conversion/qeldb_global.h"
#include "db/connection_string.h"
#include "db/sqlite/sqlite_provider.h"
#include "db/stored_rows.h"
#include "engine/kept_schema_engines.h"
#include "engine/streamer_statements.h"

namespace qel::engine {

namespace {

using namespace qeldbGlobal;

std::string Replaced(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string Quoted(const std::string& name) {
  std::string q = "\"";
  for (char c : name) {
    q += c;
    if (c == '"') q += '"';
  }
  return q + "\"";
}

struct SchemaObject {
  std::string type, name, table, sql;
};

std::vector<SchemaObject> SchemaObjects(db::Connection& conn) {
  std::vector<SchemaObject> out;
  db::ReadStoredRows(
      conn, "sqlite_master", {"type", "name", "tbl_name", "sql"},
      [&](const std::vector<db::Value>& row) {
        out.push_back({TextOf(row[0]), TextOf(row[1]), TextOf(row[2]), TextOf(row[3])});
      });
  return out;
}

bool StartsColumnConstraint(const SqlToken& t) {
  for (const char* w : {"CONSTRAINT", "PRIMARY", "NOT", "NULL", "UNIQUE", "CHECK", "DEFAULT",
                        "COLLATE", "REFERENCES", "GENERATED", "AS"}) {
    if (t.Is(w)) return true;
  }
  return false;
}

bool StartsTableConstraint(const SqlToken& t) {
  for (const char* w : {"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN"}) {
    if (t.Is(w)) return true;
  }
  return false;
}

// The unique indexes of the table, each matched by its columns too: the
// engine's own index of a UNIQUE constraint (whose name is the table's)
// stands for the constraint, and a unique index on the same columns for it.
// Its statement is run after those of the indexes (KeepIndex), which it
// marks.
void UniqueIndexItems(db::Connection& conn, const db::Value& table, KeptSchema& kept) {
  std::string name, columns;
  bool unique = false;
  const auto done = [&] {
    if (name.empty() || !unique) return;
    const std::string alias = "unique (" + columns + ")";
    if (name.rfind("sqlite_autoindex_", 0) != 0) {
      for (KeptItem& item : kept.items) {
        if (item.kind == "index" && db::EqualsNoCase(item.object, name)) item.alias = alias;
      }
      return;
    }
    kept.items.push_back(
        {"index",
         alias,
         "the unique constraint on " + columns,
         {"CREATE UNIQUE INDEX [" + std::string(kCurrentTable) + "_unique_" +
          Replaced(columns, ", ", "_") + "] ON " + kCurrentTable + " (" + columns + ")"},
         alias});
  };
  std::unique_ptr<db::Recordset> rs = conn.OpenSchema(db::adSchemaIndexes, {table});
  for (; !rs->Eof(); rs->MoveNext()) {
    if (rs->Fields("PRIMARY_KEY").GetValue() == db::Value::Integer(1)) continue;
    const std::string index = TextOf(rs->Fields("INDEX_NAME").GetValue());
    if (index != name) {
      done();
      name = index;
      columns.clear();
      unique = rs->Fields("UNIQUE").GetValue() == db::Value::Integer(1);
    }
    columns += (columns.empty() ? "" : ", ") + TextOf(rs->Fields("COLUMN_NAME").GetValue());
  }
  rs->Close();
  done();
}

// What check tells of the table's key, checks, and the defaults and counter
// of the four columns: the engine adds none of them to a table that exists.
void CatalogItems(db::Connection& conn, const std::string& table, KeptSchema& kept) {
  const db::Value t = db::Value::Text(table);
  std::unique_ptr<db::Recordset> rs = conn.OpenSchema(db::adSchemaColumns, {t});
  for (; !rs->Eof(); rs->MoveNext()) {
    const std::string column = TextOf(rs->Fields("COLUMN_NAME").GetValue());
    if (!db::EqualsNoCase(column, kNoteID) && !db::EqualsNoCase(column, kClassID) &&
        !db::EqualsNoCase(column, kTimeStamp)) {
      continue;
    }
    if (rs->Fields("COLUMN_HASDEFAULT").GetValue() == db::Value::Integer(1)) {
      kept.items.push_back({"default", column, "the default of column " + column, {}});
    }
    if (rs->Fields("IS_IDENTITY").GetValue() == db::Value::Integer(1)) {
      kept.items.push_back({"identity", column, "the counter of column " + column, {}});
    }
  }
  rs->Close();
  std::string key;
  rs = conn.OpenSchema(db::adSchemaPrimaryKeys, {t});
  for (; !rs->Eof(); rs->MoveNext()) {
    key += (key.empty() ? "" : ", ") + TextOf(rs->Fields("COLUMN_NAME").GetValue());
  }
  rs->Close();
  if (!key.empty()) kept.items.push_back({"primary_key", "", "the primary key (" + key + ")", {}});
  // The engine's own index of a UNIQUE constraint goes by its columns (its
  // name is the table's); a unique index on them stands in for it.

  rs = conn.OpenSchema(db::adSchemaCheckConstraints, {t});
  for (; !rs->Eof(); rs->MoveNext()) {
    const std::string name = TextOf(rs->Fields("CONSTRAINT_NAME").GetValue());
    const std::string clause = TextOf(rs->Fields("CHECK_CLAUSE").GetValue());
    kept.items.push_back(
        {"check_constraint",
         name.empty() ? clause : name,
         "the check constraint " + (name.empty() ? "CHECK (" + clause + ")" : name),
         {}});
  }
  rs->Close();
}

// What check tells of a column beyond the four: added to the converted
// notes by its definition, filled from old_notes.
void ColumnItem(const std::string& column, std::string definition, KeptSchema& kept) {
  if (IsConversionColumn(column)) return;
  const std::size_t b = definition.find_first_not_of(" \t\r\n");
  definition = b == std::string::npos ? "" : definition.substr(b);
  while (!definition.empty() && std::isspace(static_cast<unsigned char>(definition.back()))) {
    definition.pop_back();
  }
  kept.items.push_back(
      {"extra_columns",
       column,
       "column " + column,
       {std::string("ALTER TABLE ") + kCurrentTable + " ADD COLUMN " + definition,
        std::string("UPDATE ") + kCurrentTable + " SET " + Quoted(column) + " = (SELECT o." +
            Quoted(column) + " FROM " + kOldTable + " o WHERE o." + kNoteID + " = " +
            kCurrentTable + "." + kNoteID + ")"}});
}

// notes' CREATE TABLE as new_notes, NoteText of `text_type`: the columns
// copied, and a computed column left out (noted as what is not carried).
void RewriteCreate(const std::string& sql, const std::string& text_type, KeptSchema& kept) {
  const std::optional<TextSpan> name = NameAfter(sql, "TABLE");
  if (!name) throw db::Error(kCatalogUnread, "the definition of notes could not be read");
  std::string out = sql.substr(0, name->begin) + kNewTable;
  std::size_t copied_to = name->end;  // sql up to here is in `out`
  SqlScanner scan(sql, name->end);
  SqlToken t = scan.Next();
  if (!t.IsPunct('(')) throw db::Error(kCatalogUnread, "notes is not defined by its columns");
  int depth = 1;
  bool at_start = true;  // the next token begins a definition
  bool first = true;     // of the first definition
  bool in_column = false, is_body = false, in_type = false, computed = false;
  std::string column;
  // Where the definition begins (its comma before it, or the parenthesis),
  // its name ends, its type lies.
  std::size_t def_begin = t.end, name_end = 0, type_begin = 0, type_end = 0;
  auto end_definition = [&](const SqlToken& end) {
    if (!in_column) return;
    if (computed) {
      kept.cannot_carry.push_back(
          {"computed_column", "Column " + column +
                                  " of notes is computed: --keep-schema leaves it out of the "
                                  "converted notes (old_notes keeps it)."});
      // The first definition goes with the comma after it, any other with
      // the comma before it.
      const bool cut_after = first && end.IsPunct(',');
      out += sql.substr(copied_to, def_begin - copied_to);
      copied_to = cut_after ? end.end : end.begin;
    } else if (is_body) {
      std::string text = text_type;
      if (type_end == 0) {  // no type given: one after the name
        text = " " + text;
        type_begin = type_end = name_end;
      }
      out += sql.substr(copied_to, type_begin - copied_to) + text;
      copied_to = type_end;
    } else {
      kept.copied.push_back(column);
      ColumnItem(column, sql.substr(def_begin + 1, end.begin - def_begin - 1), kept);
    }
  };
  for (t = scan.Next(); t.kind != SqlToken::kEnd && depth > 0; t = scan.Next()) {
    if (t.IsPunct('(')) {
      ++depth;
      continue;
    }
    if (t.IsPunct(')')) {
      if (--depth == 0) end_definition(t);
      if (depth == 1 && in_type) type_end = t.end;
      continue;
    }
    if (depth > 1) continue;
    if (t.IsPunct(',')) {
      end_definition(t);
      if (in_column || !at_start) first = false;
      at_start = true;
      in_column = false;
      def_begin = t.begin;
      continue;
    }
    if (at_start) {
      at_start = false;
      in_column = !StartsTableConstraint(t);
      if (!in_column) continue;
      column = t.text;
      is_body = db::EqualsNoCase(column, kNoteText);
      in_type = true;
      computed = false;
      name_end = t.end;
      type_begin = 0;
      type_end = 0;
      continue;
    }
    if (!in_column) continue;
    if (in_type && StartsColumnConstraint(t)) in_type = false;
    if (in_type) {
      if (type_begin == 0) type_begin = t.begin;
      type_end = t.end;
    }
    if (t.Is("GENERATED") || t.Is("AS")) computed = true;
  }
  out += sql.substr(copied_to);
  kept.create = out;
}

// The part of a CREATE INDEX after "ON table", and whether it is unique.
void KeepIndex(const SchemaObject& o, FreeNames& names, KeptSchema& kept) {
  const std::optional<TextSpan> name = NameAfter(o.sql, "INDEX");
  if (!name) return;
  const std::optional<TextSpan> table = NameAfter(o.sql.substr(name->end), "ON");
  if (!table) return;
  bool unique = false;
  SqlScanner scan(o.sql);
  for (SqlToken t = scan.Next(); t.end <= name->begin && t.kind != SqlToken::kEnd;
       t = scan.Next()) {
    if (t.Is("UNIQUE")) unique = true;
  }
  const std::string given = db::SqliteLogicalIndexName(name->name);
  const std::string rest = o.sql.substr(name->end + table->end);
  const std::string what = std::string("the ") + (unique ? "unique " : "") + "index " + given;
  const std::string create =
      std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX [" + given + "] ON ";
  kept.indexes.push_back({"index", what, {create + kNewTable + rest}});
  kept.indexes.back().name = given;
  // Run by the user on the engine itself, where an index's name is the
  // database's: old_notes keeps the name.
  kept.items.push_back({"index",
                        given,
                        what,
                        {std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX " +
                         Quoted(names.For(given)) + " ON " + kCurrentTable + rest}});
}

void KeepTrigger(const SchemaObject& o, FreeNames& names, KeptSchema& kept) {
  const std::optional<TextSpan> name = NameAfter(o.sql, "TRIGGER");
  if (!name) return;
  const std::string given = names.For(name->name);
  kept.renamed.push_back({"trigger", name->name, given});
  // The trigger of the converted notes: the given name, on notes (a trigger
  // of old_notes names old_notes after its rename).
  std::string sql = o.sql.substr(0, name->begin) +
                    NameLike(std::string_view(o.sql).substr(name->begin, name->end - name->begin),
                             given, '"', '"');
  const std::string rest = o.sql.substr(name->end);
  if (const std::optional<TextSpan> on = NameAfter(rest, "ON")) {
    sql += rest.substr(0, on->begin) +
           NameLike(std::string_view(rest).substr(on->begin, on->end - on->begin), kCurrentTable,
                    '"', '"') +
           rest.substr(on->end);
  } else {
    sql += rest;
  }
  kept.after_swap.push_back(
      {"trigger", "the trigger " + name->name + " (as " + given + ")", {sql}});
  kept.items.push_back({"trigger", name->name, "the trigger " + name->name, {sql}});
}

// The keys of other tables that point at notes, each checked once the
// renames are made.
void CheckKeysToNotes(db::Connection& conn, KeptSchema& kept, const std::string& table_read) {
  struct Key {
    std::string table;
    std::vector<std::string> columns, notes_columns;
  };
  std::vector<Key> keys;
  std::unique_ptr<db::Recordset> rs =
      conn.OpenSchema(db::adSchemaForeignKeys, {db::Value::Text(table_read)});
  for (; !rs->Eof(); rs->MoveNext()) {
    const std::string to = TextOf(rs->Fields("PK_TABLE_NAME").GetValue());
    const std::string from = TextOf(rs->Fields("FK_TABLE_NAME").GetValue());
    if (!db::EqualsNoCase(to, table_read) || db::EqualsNoCase(from, table_read)) continue;
    if (rs->Fields("ORDINAL").GetValue() == db::Value::Integer(1) || keys.empty()) {
      keys.push_back({from, {}, {}});
    }
    keys.back().columns.push_back(TextOf(rs->Fields("FK_COLUMN_NAME").GetValue()));
    keys.back().notes_columns.push_back(TextOf(rs->Fields("PK_COLUMN_NAME").GetValue()));
  }
  rs->Close();
  // Such a key cannot be pointed at another table but by making its table
  // again: check says so, without a statement.
  for (const Key& k : keys) {
    kept.items.push_back({"foreign_key_to_notes",
                          k.table,
                          "the foreign key of " + k.table + " that points at it",
                          {}});
  }
  if (keys.empty()) return;
  kept.before_renames.push_back("PRAGMA legacy_alter_table = ON");
  kept.after_renames.push_back("PRAGMA legacy_alter_table = OFF");
  for (const Key& k : keys) {
    std::string matches_old, matches_new, list;
    for (std::size_t i = 0; i < k.columns.size(); ++i) {
      const std::string and_ = i == 0 ? "" : " AND ";
      matches_old += and_ + "o." + Quoted(k.notes_columns[i]) + " = c." + Quoted(k.columns[i]);
      matches_new += and_ + "n." + Quoted(k.notes_columns[i]) + " = c." + Quoted(k.columns[i]);
      list += (i == 0 ? "" : ", ") + k.columns[i];
    }
    kept.after_swap.push_back(
        {"foreign_key_to_notes",
         "the foreign key of " + k.table + " (" + list + ") to notes",
         {"CREATE TEMP TABLE qel_key_check (missing INTEGER CHECK (missing = 0))",
          "INSERT INTO qel_key_check SELECT COUNT(*) FROM " + Quoted(k.table) +
              " c WHERE EXISTS (SELECT 1 FROM " + kOldTable + " o WHERE " + matches_old +
              ") AND NOT EXISTS (SELECT 1 FROM " + kCurrentTable + " n WHERE " + matches_new + ")",
          "DROP TABLE temp.qel_key_check"}});
  }
}

}  // namespace

KeptSchema EmbeddedKeptSchema(db::Connection& conn, TextType type, const std::string& table_read) {
  KeptSchema kept;
  const std::vector<SchemaObject> objects = SchemaObjects(conn);
  const auto of_notes = [&](const SchemaObject& o) {
    return db::EqualsNoCase(o.table, table_read) && !o.sql.empty();
  };
  const auto table = std::find_if(objects.begin(), objects.end(), [&](const SchemaObject& o) {
    return (o.type == "table" || o.type == "view") && db::EqualsNoCase(o.name, table_read);
  });
  if (table == objects.end()) throw db::Error(kCatalogUnread, "notes is not in the catalog");
  if (table->type == "view") {
    kept.cannot_carry.push_back(
        {"notes_is_view", "notes is a view: --keep-schema converts a table only."});
    return kept;
  }
  RewriteCreate(table->sql, TextTypeSql(type, conn), kept);
  CatalogItems(conn, table_read, kept);
  std::string upper = table->sql;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.find("AUTOINCREMENT") != std::string::npos) {
    // The engine's counter of notes goes on where it was, not from the
    // highest NoteID copied.
    kept.after_swap.push_back(
        {"identity",
         "the counter of NoteID",
         {std::string("INSERT INTO sqlite_sequence (name, seq) SELECT '") + kCurrentTable +
              "', 0 WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = '" +
              kCurrentTable + "')",
          std::string("UPDATE sqlite_sequence SET seq = (SELECT MAX(seq) FROM sqlite_sequence "
                      "WHERE name IN ('") +
              kCurrentTable + "', '" + kOldTable + "')) WHERE name = '" + kCurrentTable + "'"}});
  }
  // Indexes and triggers are named once in the whole database. Those of a
  // new_notes that an earlier run created are its own, given again.
  std::vector<std::string> taken;
  for (const SchemaObject& o : objects) {
    if (!db::EqualsNoCase(o.table, kNewTable)) taken.push_back(o.name);
  }
  FreeNames names(taken);
  for (const SchemaObject& o : objects) {
    if (o.type == "index" && of_notes(o)) KeepIndex(o, names, kept);
  }
  UniqueIndexItems(conn, db::Value::Text(table_read), kept);
  for (const SchemaObject& o : objects) {
    if (o.type != "trigger" || !of_notes(o)) continue;
    if (std::any_of(std::begin(kChangeTriggers), std::end(kChangeTriggers),
                    [&](const char* n) { return db::EqualsNoCase(o.name, n); })) {
      continue;  // the capture of an online run, not the application's
    }
    KeepTrigger(o, names, kept);
  }
  CheckKeysToNotes(conn, kept, table_read);
  return kept;
}

}  // namespace qel::engine
