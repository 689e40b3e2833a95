// The embedded provider's catalog (Connection::OpenSchema): answered from the
// engine's schema table and its pragmas (table_xinfo, index_list, index_info,
// foreign_key_list); check constraints, which no pragma lists, from the
// table's CREATE TABLE statement. The engine keeps no permissions.

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "db/adodb.h"
#include "db/connection_string.h"
#include "db/schema.h"
#include "db/sqlite/sqlite_connection.h"
#include "db/sqlite/sqlite_engine.h"
#include "db/sqlite/sqlite_provider.h"

namespace qel::db::sqlite {

namespace {

using Rows = std::vector<std::vector<Value>>;

struct Object {
  std::string name;  // as the schema spells it
  bool view = false;
  std::string sql;
};

// Looks a table or view up without regard to ASCII case and returns the schema's own spelling,
// which SchemaRows then uses in its rows and further queries. Tables and views share one namespace
// in the engine, so one step is enough. Indexes and triggers are not found here.
std::optional<Object> FindObject(sqlite3* db, std::string_view name) {
  Stmt st(db,
          "SELECT name, type, sql FROM sqlite_schema WHERE type IN ('table','view') AND "
          "name = ?1 COLLATE NOCASE");
  st.Bind(1, name);
  if (!st.Step()) return std::nullopt;
  return Object{ColumnText(st.get(), 0), ColumnText(st.get(), 1) == "view",
                ColumnText(st.get(), 2)};
}

struct ColumnInfo {
  std::string name;
  std::string type;
  bool not_null = false;
  // The default as the SQL text of its expression; null when the column declares none.
  Value default_value;
  int pk = 0;  // place in the primary key, 0 when not in it
};

// Lists the columns in declared order. Generated columns are kept, which is why table_xinfo is
// read: plain table_info leaves them out.
std::vector<ColumnInfo> ColumnsOf(sqlite3* db, const std::string& table) {
  // hidden: 0 a column, 1 a virtual table's hidden column, 2 and 3 generated.
  Stmt st(db,
          "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo(?1) "
          "WHERE hidden <> 1 ORDER BY cid");
  st.Bind(1, table);
  std::vector<ColumnInfo> out;
  while (st.Step()) {
    ColumnInfo c;
    c.name = ColumnText(st.get(), 0);
    c.type = ColumnText(st.get(), 1);
    c.not_null = sqlite3_column_int(st.get(), 2) != 0;
    c.default_value = ColumnValue(st.get(), 3);
    c.pk = sqlite3_column_int(st.get(), 4);
    out.push_back(std::move(c));
  }
  return out;
}

// The CREATE TABLE text after its column list, upper-cased: where WITHOUT
// ROWID is said.
bool WithoutRowid(const std::string& sql) {
  const std::string upper = Upper(sql);
  // The search starts at the last closing parenthesis, so a column or default that contains the
  // word WITHOUT inside the list does not count. In "CREATE TABLE t(a INTEGER PRIMARY KEY) WITHOUT
  // ROWID" the word stands after it and is found.
  const std::size_t close = upper.rfind(')');
  return close != std::string::npos && upper.find("WITHOUT", close) != std::string::npos;
}

// The column the rowid goes by: the one column of the primary key, declared
// INTEGER, of a table with a rowid. The engine fills it by itself.
std::optional<std::string> RowidAlias(const Object& o, const std::vector<ColumnInfo>& columns) {
  if (o.view || WithoutRowid(o.sql)) return std::nullopt;
  const ColumnInfo* key = nullptr;
  for (const ColumnInfo& c : columns) {
    if (c.pk == 0) continue;
    // A second key column means a composite key, which never stands for the rowid.
    if (key) return std::nullopt;
    key = &c;
  }
  // The type must be INTEGER in full, in any case: a key declared INT is an ordinary column to the
  // engine and is not filled by itself.
  if (!key || !EqualsNoCase(key->type, "INTEGER")) return std::nullopt;
  return key->name;
}

// A small reader of the engine's SQL text: words, quoted names, strings and
// punctuation, with comments skipped.
struct Token {
  enum Kind { kWord, kName, kString, kPunct, kEnd } kind;
  std::string text;  // a word or name without its quotes; the punctuation
  // Offsets into the scanned text, end being one past the token, quotes included. ChecksOf cuts
  // clauses out of the original statement by them.
  std::size_t begin = 0, end = 0;
};

// Hands out one token for each call of Next and kEnd once the text is used up. It keeps a
// reference to the text, so the string must outlive the scanner.
class Scanner {
 public:
  explicit Scanner(const std::string& sql) : s_(sql) {}
  Token Next() {
    Skip();
    Token t{Token::kEnd, "", i_, i_};
    if (i_ >= s_.size()) return t;
    const char c = s_[i_];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      std::string text;
      ++i_;
      while (i_ < s_.size()) {
        if (s_[i_] == close) {
          // A doubled quote stands for one quote within the text: 'it''s' gives it's. Brackets
          // have no such escape, so the first ] ends the name. Where the closing quote is missing,
          // the token runs to the end of the text.
          if (close != ']' && i_ + 1 < s_.size() && s_[i_ + 1] == close) {
            text += close;
            i_ += 2;
            continue;
          }
          ++i_;
          break;
        }
        text += s_[i_++];
      }
      t.kind = c == '\'' ? Token::kString : Token::kName;
      t.text = std::move(text);
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
               static_cast<unsigned char>(c) >= 0x80) {
      std::size_t j = i_;
      while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_' ||
                               s_[j] == '$' || static_cast<unsigned char>(s_[j]) >= 0x80)) {
        ++j;
      }
      t.kind = Token::kWord;
      t.text = s_.substr(i_, j - i_);
      i_ = j;
    } else {
      t.kind = Token::kPunct;
      t.text = std::string(1, c);
      ++i_;
    }
    t.end = i_;
    return t;
  }

 private:
  void Skip() {
    while (i_ < s_.size()) {
      if (std::isspace(static_cast<unsigned char>(s_[i_]))) {
        ++i_;
      } else if (s_.compare(i_, 2, "--") == 0) {
        const std::size_t nl = s_.find('\n', i_);
        // A comment that is never closed takes the rest of the text, so the scan still ends.
        i_ = nl == std::string::npos ? s_.size() : nl + 1;
      } else if (s_.compare(i_, 2, "/*") == 0) {
        const std::size_t close = s_.find("*/", i_ + 2);
        i_ = close == std::string::npos ? s_.size() : close + 2;
      } else {
        return;
      }
    }
  }
  const std::string& s_;
  std::size_t i_ = 0;
};

struct Check {
  Value name;
  std::string clause;
};

// The CHECK constraints of a CREATE TABLE statement, of its columns and of
// the table, with the names that CONSTRAINT gives them.
std::vector<Check> ChecksOf(const std::string& sql) {
  std::vector<Check> out;
  Scanner scan(sql);
  int depth = 0;
  Value pending_name;
  bool after_constraint = false;
  for (Token t = scan.Next(); t.kind != Token::kEnd; t = scan.Next()) {
    if (t.kind == Token::kPunct) {
      if (t.text == "(") ++depth;
      if (t.text == ")") --depth;
      // A comma at depth 1 ends a column or constraint, and a name not yet used must not pass to
      // the next one.
      if (t.text == "," && depth == 1) pending_name = Value();
      continue;
    }
    if (depth != 1) continue;
    // Tested before the word check below, because the name may be quoted and is then not a kWord
    // token.
    if (after_constraint) {
      pending_name = Value::Text(t.text);
      after_constraint = false;
      continue;
    }
    if (t.kind != Token::kWord) continue;
    if (EqualsNoCase(t.text, "CONSTRAINT")) {
      after_constraint = true;
      continue;
    }
    if (!EqualsNoCase(t.text, "CHECK")) continue;
    Token open = scan.Next();
    if (open.kind != Token::kPunct || open.text != "(") break;
    // The inner loop consumes both the opening and the closing parenthesis of the check, so depth
    // is still 1 afterwards. For CHECK (f(a) > 0) inner goes 1, 2, 1, 0, and the clause ends
    // before the last parenthesis.
    int inner = 1;
    const std::size_t begin = open.end;
    std::size_t end = begin;
    for (Token u = scan.Next(); u.kind != Token::kEnd; u = scan.Next()) {
      if (u.kind == Token::kPunct && u.text == "(") ++inner;
      if (u.kind == Token::kPunct && u.text == ")" && --inner == 0) {
        end = u.begin;
        break;
      }
    }
    // Cut from the statement itself, so spacing, quotes and comments inside the clause stay as
    // written. Blanks at both ends are then trimmed: "( a > 0 )" gives "a > 0".
    std::string clause = sql.substr(begin, end - begin);
    const std::size_t b = clause.find_first_not_of(" \t\r\n");
    clause =
        b == std::string::npos ? "" : clause.substr(b, clause.find_last_not_of(" \t\r\n") - b + 1);
    out.push_back({pending_name, std::move(clause)});
    pending_name = Value();
  }
  return out;
}

std::vector<std::string> TableNames(sqlite3* db) {
  Stmt st(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
  std::vector<std::string> out;
  while (st.Step()) out.push_back(ColumnText(st.get(), 0));
  return out;
}

Rows ForeignKeys(sqlite3* db, const std::string& table) {
  Rows rows;
  for (const std::string& from : TableNames(db)) {
    Stmt st(db,
            "SELECT id, seq, \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?1) "
            "ORDER BY id, seq");
    st.Bind(1, from);
    std::vector<ColumnInfo> target_columns;
    // The table target_columns was read for, so the columns of a composite key do not each read it
    // anew.
    std::string target_of;
    while (st.Step()) {
      const std::string target = ColumnText(st.get(), 2);
      if (!EqualsNoCase(from, table) && !EqualsNoCase(target, table)) continue;
      const int seq = sqlite3_column_int(st.get(), 1);
      Value to = ColumnValue(st.get(), 4);
      if (to.IsNull()) {
        // No column named: the key points at the target's primary key.
        if (target_of != target) {
          target_columns = ColumnsOf(db, target);
          target_of = target;
        }
        for (const ColumnInfo& c : target_columns) {
          // seq counts from 0 and pk from 1: the second column of a key has seq 1 and matches the
          // primary key column with pk 2. Where none matches, the target column stays null.
          if (c.pk == seq + 1) to = Value::Text(c.name);
        }
      }
      std::optional<Object> pk_table = FindObject(db, target);
      // The engine lets a key name a table that does not exist; the name is then given as the key
      // spells it.
      rows.push_back({Value::Text(pk_table ? pk_table->name : target), to, Value::Text(from),
                      ColumnValue(st.get(), 3), Value::Integer(seq + 1), Value()});
    }
  }
  return rows;
}

}  // namespace

std::vector<std::vector<Value>> SqliteConnection::SchemaRows(int schema, std::string_view table) {
  ReleaseReads();
  const std::optional<Object> o = FindObject(db_, table);
  // Answered before the test for a missing object, since keys may point at a table that is not
  // there. The other schemas give no rows for an unknown name.
  if (schema == adSchemaForeignKeys) return ForeignKeys(db_, o ? o->name : std::string(table));
  if (!o) return {};
  const Value name = Value::Text(o->name);
  Rows rows;
  switch (schema) {
    case adSchemaTables:
      rows.push_back({name, Value::Text(o->view ? "VIEW" : "TABLE")});
      break;
    case adSchemaColumns: {
      const std::vector<ColumnInfo> columns = ColumnsOf(db_, o->name);
      const std::optional<std::string> alias = RowidAlias(*o, columns);
      int position = 0;
      for (const ColumnInfo& c : columns) {
        // Positions are counted here from 1 over the columns returned, so they have no gaps.
        rows.push_back({name, Value::Text(c.name), Value::Integer(++position),
                        Flag(!c.default_value.IsNull()), c.default_value, Flag(!c.not_null),
                        Value::Integer(SqliteDeclaredTypeToAdo(c.type)), Value::Text(c.type),
                        Flag(alias && *alias == c.name)});
      }
      break;
    }
    case adSchemaPrimaryKeys: {
      const std::vector<ColumnInfo> columns = ColumnsOf(db_, o->name);
      // Goes by place in the key, not by column order: for t(a, b) with PRIMARY KEY (b, a), b
      // comes first with place 1. The loop ends at the first place no column holds, at once for a
      // table without a key.
      for (int place = 1;; ++place) {
        bool found = false;
        for (const ColumnInfo& c : columns) {
          if (c.pk != place) continue;
          rows.push_back({name, Value::Text(c.name), Value::Integer(place), Value()});
          found = true;
        }
        if (!found) break;
      }
      break;
    }
    case adSchemaIndexes: {
      if (o->view) break;
      Stmt list(db_, "SELECT name, \"unique\", origin FROM pragma_index_list(?1) ORDER BY name");
      list.Bind(1, o->name);
      struct Index {
        std::string name;
        bool unique;
        std::string origin;
      };
      // The list is read to its end before the columns of each index are asked for with a second
      // statement.
      std::vector<Index> indexes;
      while (list.Step()) {
        indexes.push_back({ColumnText(list.get(), 0), sqlite3_column_int(list.get(), 1) != 0,
                           ColumnText(list.get(), 2)});
      }
      for (const Index& ix : indexes) {
        Stmt info(db_, "SELECT seqno, name FROM pragma_index_info(?1) ORDER BY seqno");
        info.Bind(1, ix.name);
        // Origin "c" marks an index made by CREATE INDEX, and just its name goes through
        // SqliteLogicalIndexName. Those the engine makes for UNIQUE and PRIMARY KEY keep the
        // engine's name. An INTEGER PRIMARY KEY that is the rowid has no index and so gives no row
        // here.
        const Value index_name =
            Value::Text(ix.origin == "c" ? SqliteLogicalIndexName(ix.name) : ix.name);
        while (info.Step()) {
          // One row for each index column, with seqno moved from 0-based to 1-based. The column
          // name is null where the index holds an expression.
          rows.push_back({name, index_name, Flag(ix.origin == "pk"), Flag(ix.unique),
                          Value::Integer(sqlite3_column_int(info.get(), 0) + 1),
                          ColumnValue(info.get(), 1)});
        }
      }
      break;
    }
    case adSchemaCheckConstraints:
      if (o->view) break;
      for (Check& c : ChecksOf(o->sql)) rows.push_back({name, c.name, Value::Text(c.clause)});
      break;
    case adSchemaTriggers: {
      // Views are not turned away here as they are for indexes and checks, because they can have
      // INSTEAD OF triggers.
      Stmt st(db_,
              "SELECT name FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1 "
              "COLLATE NOCASE ORDER BY name");
      st.Bind(1, o->name);
      while (st.Step()) rows.push_back({name, Value::Text(ColumnText(st.get(), 0))});
      break;
    }
    case adSchemaTablePrivileges:
      break;  // the engine grants nothing: whoever may open the file may do anything
    default:
      return ConnectionImpl::SchemaRows(schema, table);
  }
  return rows;
}

// The engine keeps a value of any kind in a column of any declared type.
bool SqliteConnection::StoresValue(int, const Value&) { return true; }

// ALTER TABLE ... RENAME, which sp_rename runs here, takes tables only.
bool SqliteConnection::RenamesViews() { return false; }

}  // namespace qel::db::sqlite
