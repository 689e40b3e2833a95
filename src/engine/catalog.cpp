/*
 * Answers questions about the database around a conversion from its schema rowsets: which columns,
 * indexes and objects there are, whether this process or login may write, whether the objects of a
 * change capture are in place, what a convert would leave on old_notes, and which plain values
 * new_notes would refuse. Read turns a rowset into rows of values, and the helpers of
 * WhatStaysBehind append their findings to one shared list in a fixed order. Failures travel in
 * two ways: some functions return an empty optional or a null pointer with the reason in why_not,
 * others let db::Error pass, so a caller must know which kind it calls.
 */
#include "engine/catalog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>

#include "conversion/qeldb_global.h"
#include "db/connection_string.h"
#include "db/stored_rows.h"
#include "engine/note_rows.h"
#include "engine/streamer_statements.h"

namespace qel::engine {

// A null or a value of another kind becomes the empty string, so callers cannot tell a null name
// from an empty one; where that matters they test IsNull on the value itself.
std::string TextOf(const db::Value& v) {
  return v.kind() == db::Value::Kind::kText ? v.AsText() : std::string();
}

// The four columns a plain convert copies, compared without regard to case.
bool IsConversionColumn(std::string_view column) {
  using namespace qeldbGlobal;
  return db::EqualsNoCase(column, kNoteID) || db::EqualsNoCase(column, kClassID) ||
         db::EqualsNoCase(column, kTimeStamp) || db::EqualsNoCase(column, kNoteText);
}

// Names come in the order the rowset gives them. Nothing is caught here: a db::Error while the
// catalog is read goes to the caller.
std::vector<std::string> ColumnNames(db::Connection& conn, const char* table) {
  std::vector<std::string> names;
  std::unique_ptr<db::Recordset> rs =
      conn.OpenSchema(db::adSchemaColumns, {db::Value::Text(table)});
  for (; !rs->Eof(); rs->MoveNext()) names.push_back(TextOf(rs->Fields("COLUMN_NAME").GetValue()));
  rs->Close();
  return names;
}

std::unique_ptr<db::Recordset> OpenForReading(db::Connection& conn, std::string_view table,
                                              std::string& why_not) {
  // `table` may be a table name or a whole SELECT, as CountRows shows by passing both. On a
  // refusal the result is null and why_not holds the engine's words; on success why_not is left as
  // it was.
  auto rs = std::make_unique<db::Recordset>();
  try {
    rs->Open(table, conn, db::adOpenDynamic, db::adLockReadOnly);
  } catch (const db::Error& e) {
    why_not = e.Description();
    return nullptr;
  }
  return rs;
}

// Asks the engine for the count first and walks the rows only when that gives no integer. An empty
// optional means that neither way worked, which callers must keep apart from a count of 0.
std::optional<std::int64_t> CountRows(db::Connection& conn, std::string_view table) {
  std::string why_not;
  if (auto rs = OpenForReading(conn, "SELECT COUNT(*) AS n FROM " + std::string(table), why_not)) {
    try {
      const db::Value n = rs->Fields("n").GetValue();
      if (n.kind() == db::Value::Kind::kInteger) return n.AsInteger();
    } catch (const db::Error&) {
    }
  }
  // Reached when the COUNT statement was refused, failed while being read, or answered with a
  // value that is not an integer. Walking the table costs a pass over all its rows but needs
  // nothing more than reading it.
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

std::optional<std::vector<std::string>> IndexNames(db::Connection& conn, std::string_view table,
                                                   std::string& why_not) {
  std::vector<std::string> names;
  try {
    std::unique_ptr<db::Recordset> rs =
        conn.OpenSchema(db::adSchemaIndexes, {db::Value::Text(std::string(table))});
    for (; !rs->Eof(); rs->MoveNext()) {
      std::string name = TextOf(rs->Fields("INDEX_NAME").GetValue());
      // The rowset has a row for each column of an index, so an index on two columns brings its
      // name twice; it is kept once, in the order of first appearance.
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
      }
    }
  } catch (const db::Error& e) {
    why_not = e.Description();
    return std::nullopt;
  }
  return names;
}

// Ignores case, unlike the exact comparison by which IndexNames drops repeats.
bool HasIndex(const std::vector<std::string>& names, std::string_view index) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return db::EqualsNoCase(n, index); });
}

// Three answers: an empty optional when the catalog could not be read (why_not says why), an empty
// string when there is no such object, otherwise its type, such as "TABLE" or "VIEW". Treating the
// first two alike would take an unreadable catalog for a missing table.
std::optional<std::string> ObjectType(db::Connection& conn, std::string_view table,
                                      std::string& why_not) {
  try {
    std::unique_ptr<db::Recordset> rs =
        conn.OpenSchema(db::adSchemaTables, {db::Value::Text(std::string(table))});
    if (rs->Eof()) return std::string();
    return TextOf(rs->Fields("TABLE_TYPE").GetValue());
  } catch (const db::Error& e) {
    why_not = e.Description();
    return std::nullopt;
  }
}

namespace {

using namespace qeldbGlobal;

// Every row of a schema rowset about `table`, its named columns as values.
std::vector<std::vector<db::Value>> Read(db::Connection& conn, db::SchemaEnum schema,
                                         std::vector<db::Value> criteria,
                                         const std::vector<const char*>& columns) {
  // The rows are read to the end before the function returns, so a caller may start other catalog
  // reads while it loops over them, as TriggersLeftBehind does through FindCapture.
  std::vector<std::vector<db::Value>> rows;
  std::unique_ptr<db::Recordset> rs = conn.OpenSchema(schema, criteria);
  for (; !rs->Eof(); rs->MoveNext()) {
    std::vector<db::Value> row;
    // Values stand in the order of `columns`, and callers pick them by position: changing the list
    // at a call means changing the indexes used on its rows.
    for (const char* c : columns) row.push_back(rs->Fields(c).GetValue());
    rows.push_back(std::move(row));
  }
  return rows;
}

// Catalog flags count as set only as a nonzero integer; null, zero and values of other kinds are
// not set.
bool IsSet(const db::Value& v) { return v.kind() == db::Value::Kind::kInteger && v.AsInteger(); }

bool IsOneOf(std::string_view name, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](const char* n) { return db::EqualsNoCase(name, n); });
}

std::string Join(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

// " X" for a name the catalog gives, "" for none.
std::string Named(const db::Value& name) {
  const std::string n = TextOf(name);
  return n.empty() ? std::string() : " " + n;
}

// Closes the advice in the findings below, so each text stops before it without a full stop of its
// own.
const char kAfter[] = " after the convert.";

bool IsChangeTrigger(std::string_view name) {
  return std::any_of(std::begin(kChangeTriggers), std::end(kChangeTriggers),
                     [&](const char* n) { return db::EqualsNoCase(name, n); });
}

// DATA_TYPE holds the ADO type code as an integer. Only the 4-byte and 8-byte integers pass; a
// SMALLINT does not.
bool IsWholeNumberType(const db::Value& type) {
  return type == db::Value::Integer(db::adInteger) || type == db::Value::Integer(db::adBigInt);
}

}  // namespace

// Tells whether `table` exists and whether it is exactly the table expected: a base table with the
// given columns and no others. The column names found are returned as well, so that a caller can
// name them when the table turns out to be someone else's.
OwnTable FindOwnTable(db::Connection& conn, const char* table,
                      const std::vector<std::string>& columns) {
  OwnTable t;
  const db::Value name = db::Value::Text(table);
  const auto found = Read(conn, db::adSchemaTables, {name}, {"TABLE_TYPE"});
  // No row in the tables rowset means no such object; the columns are then not asked for.
  if (found.empty()) return t;
  t.present = true;
  std::size_t matched = 0;
  for (const auto& col : Read(conn, db::adSchemaColumns, {name}, {"COLUMN_NAME", "DATA_TYPE"})) {
    const std::string column = TextOf(col[0]);
    const bool expected = std::any_of(columns.begin(), columns.end(), [&](const std::string& c) {
      return db::EqualsNoCase(c, column);
    });
    // A column named Seq must also have a whole-number type to match; for the other columns the
    // name is enough.
    if (expected && (!db::EqualsNoCase(column, "Seq") || IsWholeNumberType(col[1]))) ++matched;
    t.columns.push_back(column);
  }
  // Both counts are needed. With Seq and NoteID expected, a table of Seq, NoteID and Extra matches
  // 2 but has 3 columns, and a table of NoteID alone has too few; neither is ours.
  t.ours = TextOf(found.front()[0]) == "TABLE" && matched == columns.size() &&
           t.columns.size() == columns.size();
  return t;
}

// Combines the change table and the triggers on notes into one state. A table of the right name
// but another shape makes it kForeign whatever the triggers are; the table with all its triggers
// is kWhole; some of the parts without the rest are kPartial; with none of them the state keeps
// its initial value.
Capture FindCapture(db::Connection& conn) {
  Capture c;
  // Ours has two columns: Seq, a whole number, and NoteID, of a type that
  // holds any NoteID of notes (none at all on the embedded engine).
  OwnTable table = FindOwnTable(conn, kChangeTable, {"Seq", kNoteID});
  c.change_table = table.ours;
  const bool foreign = table.present && !table.ours;
  // Moves the names out of `table`, so its columns are not to be used below this line.
  if (foreign) c.foreign_columns = std::move(table.columns);
  std::vector<std::string> on_notes;
  for (const auto& t :
       Read(conn, db::adSchemaTriggers, {db::Value::Text(kCurrentTable)}, {"TRIGGER_NAME"})) {
    on_notes.push_back(TextOf(t[0]));
  }
  // Loops over the expected names rather than those found: c.triggers then has each name at most
  // once, in the spelling of kChangeTriggers, and comparing its size with that list tells whether
  // they are all there.
  for (const char* ours : kChangeTriggers) {
    if (std::any_of(on_notes.begin(), on_notes.end(),
                    [&](const std::string& n) { return db::EqualsNoCase(n, ours); })) {
      c.triggers.emplace_back(ours);
    }
  }
  const bool all_triggers = c.triggers.size() == std::size(kChangeTriggers);
  // Tested first because triggers of the expected names may exist beside a foreign table, and
  // would otherwise be reported as kPartial.
  if (foreign) {
    c.state = CaptureState::kForeign;
  } else if (c.change_table && all_triggers) {
    c.state = CaptureState::kWhole;
  } else if (c.change_table || !c.triggers.empty()) {
    c.state = CaptureState::kPartial;
  }
  return c;
}

namespace {

// Why this process may not write `path` (with `mode` as for access), in a
// sentence's part naming it as `what`; empty when it may.
std::string WhyNotWritable(const std::filesystem::path& path, int mode, const std::string& what,
                           const std::string& verb = "write") {
  // AT_EACCESS checks with the effective user and group, which are those that count when a file is
  // opened; plain access() goes by the real ones.
  if (faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) return {};
  // Saved at once, since the string building below may change errno.
  const int error = errno;
  switch (error) {
    case EROFS:
      return "the file system that holds " + what + " is mounted read-only";
    case EACCES:
      return "this user may not " + verb + " " + what;
    case EPERM:
      return what + " may not be written (it is marked immutable)";
    default:
      return what + " cannot be written (" + std::strerror(error) + ")";
  }
}

// The embedded engine: the database file, the journal files there are
// beside it, and the folder, where the engine creates its journal files
// (the write-ahead log "-wal" and its index "-shm", or "-journal").
WriteAccess EmbeddedWriteAccess(const std::string& file) {
  if (file.empty()) return {WriteAccess::Answer::kYes, {}};  // a database in memory
  const std::filesystem::path path(file);
  // The checks run from the database file to its journal files to its folder, and the first reason
  // found ends them: `why` stays empty only if each one passed.
  std::string why = WhyNotWritable(path, W_OK, "the database file");
  if (why.empty()) {
    for (const auto& [suffix, what] :
         {std::pair{"-wal", "its write-ahead log (the file ending in \"-wal\")"},
          std::pair{"-shm", "its log's index (the file ending in \"-shm\")"}}) {
      const std::filesystem::path beside(file + suffix);
      // A journal file that is not there is no obstacle by itself. Whether the engine could create
      // it is settled by the check of the folder below.
      if (access(beside.c_str(), F_OK) != 0) continue;
      why = WhyNotWritable(beside, W_OK, what);
      if (!why.empty()) break;
    }
  }
  if (why.empty()) {
    std::filesystem::path folder = path.parent_path();
    // A bare file name such as "notes.db" has an empty parent path; the folder meant is the
    // current one.
    if (folder.empty()) folder = ".";
    // Creating a file in a folder takes both write and search permission on it, hence the two
    // flags.
    why = WhyNotWritable(folder, W_OK | X_OK, "the folder that holds the database file",
                         "create files in");
    if (!why.empty()) {
      why +=
          ", where the engine must create its journal files (\"-wal\" and \"-shm\", or "
          "\"-journal\") before it writes";
    }
  }
  if (why.empty()) return {WriteAccess::Answer::kYes, {}};
  return {WriteAccess::Answer::kNo, why};
}

// A server: the database's updateability and the login's permissions, by
// one query.
WriteAccess ServerWriteAccess(db::Connection& conn) {
  db::Recordset rs;
  try {
    rs.Open(std::string("SELECT CAST(DATABASEPROPERTYEX(DB_NAME(), 'Updateability') AS "
                        "NVARCHAR(128)) AS updateability, SCHEMA_NAME() AS schema_name, "
                        "HAS_PERMS_BY_NAME(DB_NAME(), 'DATABASE', 'CREATE TABLE') AS "
                        "create_table, HAS_PERMS_BY_NAME(SCHEMA_NAME(), 'SCHEMA', 'ALTER') AS "
                        "alter_schema, HAS_PERMS_BY_NAME(SCHEMA_NAME(), 'SCHEMA', 'INSERT') AS "
                        "insert_schema, HAS_PERMS_BY_NAME('") +
                kCurrentTable + "', 'OBJECT', 'ALTER') AS alter_notes",
            conn, db::adOpenForwardOnly, db::adLockReadOnly);
    if (rs.Eof()) return {WriteAccess::Answer::kUnknown, "the server's answer held no row"};
    const std::string updateability = TextOf(rs.Fields("updateability").GetValue());
    const std::string schema = TextOf(rs.Fields("schema_name").GetValue());
    struct Permission {
      const char* column;
      std::string words;
    };
    // The column names must match the aliases in the SELECT above, and the words go into the
    // reason as they stand here.
    const Permission permissions[] = {
        {"create_table", "CREATE TABLE in the database (to create new_notes)"},
        {"alter_schema", "ALTER on its schema " + schema + " (to create and rename tables there)"},
        {"insert_schema", "INSERT on its schema " + schema + " (to store the rows of new_notes)"},
        {"alter_notes", std::string("ALTER on ") + kCurrentTable + " (to rename it)"},
    };
    std::vector<std::string> lacking;
    bool told = false;
    for (const Permission& p : permissions) {
      // Null: not told (no such object, or a permission the server does not know).
      const db::Value v = rs.Fields(p.column).GetValue();
      if (v.kind() != db::Value::Kind::kInteger) continue;
      // Set by the first permission that has an answer. It separates a login that lacks nothing
      // from a server that answered null for every permission.
      told = true;
      if (v.AsInteger() == 0) lacking.push_back(p.words);
    }
    rs.Close();
    std::string why;
    if (db::EqualsNoCase(updateability, "READ_ONLY")) why = "the database is read-only";
    if (!lacking.empty()) {
      // Both reasons can appear together, as in "the database is read-only; this login lacks the
      // permission ALTER on ...". Several missing permissions are joined by commas after
      // "permissions".
      why += std::string(why.empty() ? "" : "; ") + "this login lacks the permission" +
             (lacking.size() == 1 ? " " : "s ") + Join(lacking);
    }
    // A known obstacle comes before the test of `told`: a read-only database gives kNo even if the
    // server said nothing about permissions.
    if (!why.empty()) return {WriteAccess::Answer::kNo, why};
    if (!told) {
      return {WriteAccess::Answer::kUnknown,
              "the server did not say which permissions this login has"};
    }
    return {WriteAccess::Answer::kYes, {}};
  } catch (const db::Error& e) {
    return {WriteAccess::Answer::kUnknown, e.Description()};
  }
}

}  // namespace

// Chooses the test by the engine: file permissions for the embedded one, the server's own answers
// for the rest. A database error gives kUnknown with its description, since it proves neither that
// writing is possible nor that it is not.
WriteAccess TestWriteAccess(db::Connection& conn) {
  // The embedded engine names its files in a table-valued pragma; no other
  // provider reads stored rows by a statement of its own.
  std::string file;
  std::optional<std::vector<int>> embedded;
  try {
    embedded = db::ReadStoredRows(conn, "pragma_database_list", {"name", "file"},
                                  [&](const std::vector<db::Value>& row) {
                                    // The list also names the temporary and attached databases;
                                    // "main" is the one the connection was opened on.
                                    if (TextOf(row[0]) == "main") file = TextOf(row[1]);
                                  });
  } catch (const db::Error& e) {
    return {WriteAccess::Answer::kUnknown, e.Description()};
  }
  // What decides is whether the optional holds a value, not whether `file` is filled: a database
  // in memory is embedded too and has no file name.
  return embedded ? EmbeddedWriteAccess(file) : ServerWriteAccess(conn);
}

namespace {

// What a convert leaves behind on old_notes, one kind at a time, each
// appended to `out` in the order check and convert tell them.

void PrimaryKeyLeftBehind(db::Connection& conn, const db::Value& notes,
                          std::vector<LeftBehind>& out) {
  std::vector<std::string> key;
  db::Value key_name;
  // One row for each column of the key, with the key's name repeated on each. They become a single
  // finding, and a notes without a primary key adds none.
  for (const auto& k : Read(conn, db::adSchemaPrimaryKeys, {notes}, {"PK_NAME", "COLUMN_NAME"})) {
    key_name = k[0];
    key.push_back(TextOf(k[1]));
  }
  if (!key.empty()) {
    out.push_back({"primary_key",
                   "The primary key" + Named(key_name) + " of notes (" + Join(key) +
                       ") stays on old_notes: the new notes has none, only "
                       "plain indexes. Recreate it on notes" +
                       kAfter,
                   TextOf(key_name)});
  }
}

void IndexesLeftBehind(db::Connection& conn, const db::Value& notes, std::vector<LeftBehind>& out) {
  // Indexes, a row per column in order.
  struct Index {
    std::string name;
    bool unique = false;
    std::vector<std::string> columns;
  };
  std::vector<Index> indexes;
  for (const auto& i : Read(conn, db::adSchemaIndexes, {notes},
                            {"INDEX_NAME", "PRIMARY_KEY", "UNIQUE", "COLUMN_NAME"})) {
    if (IsSet(i[1])) continue;  // the primary key's, said above
    const std::string name = TextOf(i[0]);
    // A new name starts a new index, so the rows of one index must follow each other. Rows
    // IX_A/ClassID, IX_A/Time_stamp, IX_B/NoteID give IX_A with two columns and IX_B with one.
    if (indexes.empty() || indexes.back().name != name) indexes.push_back({name, IsSet(i[2]), {}});
    // The rowset gives a null column name where the index is on an expression.
    indexes.back().columns.push_back(i[3].IsNull() ? "(an expression)" : TextOf(i[3]));
  }
  // Such an index is what keeps NoteID unique, so it has a finding of its own. It is told in a
  // first pass, ahead of the other indexes, and skipped in the second.
  auto unique_on_note_id = [](const Index& ix) {
    return ix.unique && ix.columns.size() == 1 && db::EqualsNoCase(ix.columns[0], kNoteID);
  };
  for (const Index& ix : indexes) {
    if (!unique_on_note_id(ix)) continue;
    out.push_back({"unique_index_on_note_id",
                   "The unique index " + ix.name +
                       " on NoteID stays on old_notes: the new notes gets a plain index "
                       "NoteID, which lets two rows have the same NoteID. Recreate it as a "
                       "unique index on notes" +
                       kAfter,
                   ix.name});
  }
  for (const Index& ix : indexes) {
    if (unique_on_note_id(ix)) continue;
    // Left out only when plain and on exactly one of the three columns. A unique index on ClassID
    // is told, and so is a plain one on ClassID and Time_stamp together.
    if (!ix.unique && ix.columns.size() == 1 &&
        IsOneOf(ix.columns[0], {kNoteID, kClassID, kTimeStamp})) {
      continue;  // the convert makes the same
    }
    out.push_back({"index",
                   std::string("The ") + (ix.unique ? "unique " : "") + "index " + ix.name +
                       " on " + Join(ix.columns) +
                       " stays on old_notes: the new notes has only the plain "
                       "indexes NoteID, ClassID and Time_stamp. Recreate it on notes" +
                       kAfter,
                   // The embedded engine's index of a UNIQUE constraint goes by
                   // its columns.
                   ix.name.rfind("sqlite_autoindex_", 0) == 0 ? "unique (" + Join(ix.columns) + ")"
                                                              : ix.name});
  }
}

void TriggersLeftBehind(db::Connection& conn, const db::Value& notes,
                        std::vector<LeftBehind>& out) {
  // The triggers of convert --online's capture are not the application's:
  // the cut-over drops them, and a plain convert must not ask for them on
  // the new notes. Triggers of those names beside a change table of
  // someone else are the application's.
  std::optional<bool> foreign_capture;
  for (const auto& t : Read(conn, db::adSchemaTriggers, {notes}, {"TRIGGER_NAME"})) {
    if (IsChangeTrigger(TextOf(t[0]))) {
      // Asked at most once, and only when a trigger bears one of the capture's names, because
      // FindCapture reads the catalog several times. The optional stays empty until then.
      if (!foreign_capture) foreign_capture = FindCapture(conn).state == CaptureState::kForeign;
      if (!*foreign_capture) continue;
    }
    out.push_back({"trigger",
                   "The trigger" + Named(t[0]) +
                       " stays on old_notes: it does not fire for the new notes. "
                       "Recreate it on notes" +
                       kAfter,
                   TextOf(t[0])});
  }
}

// Defaults and identities of the four columns.
void ColumnPropertiesLeftBehind(const std::vector<std::vector<db::Value>>& columns,
                                std::vector<LeftBehind>& out) {
  // The positions are those of the list read in WhatStaysBehind: 0 the name, 1 whether there is a
  // default, 2 the default, 4 whether it is an identity. One column can give both findings.
  for (const auto& c : columns) {
    const std::string name = TextOf(c[0]);
    // Columns beyond the four are told together as extra_columns, so their defaults are not listed
    // here.
    if (!IsOneOf(name, {kNoteID, kClassID, kTimeStamp, kNoteText})) continue;
    if (IsSet(c[1])) {
      const std::string value = TextOf(c[2]);
      out.push_back({"default",
                     "The default" + (value.empty() ? "" : " " + value) + " of column " + name +
                         " stays on old_notes: the new notes has no defaults. "
                         "Recreate it on notes" +
                         kAfter,
                     name});
    }
    if (IsSet(c[4])) {
      out.push_back({"identity",
                     "Column " + name +
                         " of notes is filled by the engine (an identity "
                         "column); in the new notes it is a plain column that "
                         "takes the copied values. Make it an identity column of "
                         "notes again" +
                         kAfter,
                     name});
    }
  }
}

void ChecksLeftBehind(db::Connection& conn, const db::Value& notes, std::vector<LeftBehind>& out) {
  for (const auto& k :
       Read(conn, db::adSchemaCheckConstraints, {notes}, {"CONSTRAINT_NAME", "CHECK_CLAUSE"})) {
    const std::string clause = TextOf(k[1]);
    // Avoids doubled brackets: "(ClassID > 0)" is shown as it is, while "ClassID > 0" gets a pair.
    const bool bracketed = !clause.empty() && clause.front() == '(';
    // The last value names the finding. A constraint without a name goes by its clause.
    out.push_back({"check_constraint",
                   "The check constraint" + Named(k[0]) + " CHECK " +
                       (bracketed ? clause : "(" + clause + ")") +
                       " stays on old_notes: the new notes checks no "
                       "values. Recreate it on notes" +
                       kAfter,
                   TextOf(k[0]).empty() ? clause : TextOf(k[0])});
  }
}

void ForeignKeysLeftBehind(db::Connection& conn, const db::Value& notes,
                           std::vector<LeftBehind>& out) {
  // Foreign keys, a row per column; a key's first column has ORDINAL 1.
  struct Key {
    std::string name, pk_table, fk_table;
    std::vector<std::string> pk_columns, fk_columns;
  };
  std::vector<Key> keys;
  // Two passes over the same code. The criterion serves only as a mark: null is the first pass,
  // which filters by the table pointed at, and the text is the second, which filters by the table
  // that holds the key.
  for (const db::Value& criterion : {db::Value(), db::Value::Text(kCurrentTable)}) {
    // Those that point at notes, then those of notes that point elsewhere.
    std::vector<db::Value> criteria = {notes};
    if (!criterion.IsNull()) criteria = {db::Value(), db::Value(), notes};
    for (const auto& f : Read(conn, db::adSchemaForeignKeys, criteria,
                              {"PK_TABLE_NAME", "PK_COLUMN_NAME", "FK_TABLE_NAME", "FK_COLUMN_NAME",
                               "ORDINAL", "FK_NAME"})) {
      const bool points_at_notes = db::EqualsNoCase(TextOf(f[0]), kCurrentTable);
      // A key from notes to notes itself answers both filters and would be listed twice without
      // this.
      if (!criterion.IsNull() && points_at_notes) continue;  // listed with the first
      // A key on two columns comes as ORDINAL 1 and 2: the first row opens an entry, the second
      // adds its columns to it. The test for an empty list makes sure there is an entry for back()
      // to return.
      if (f[4] == db::Value::Integer(1) || keys.empty()) {
        keys.push_back({TextOf(f[5]), TextOf(f[0]), TextOf(f[2]), {}, {}});
      }
      keys.back().pk_columns.push_back(TextOf(f[1]));
      keys.back().fk_columns.push_back(TextOf(f[3]));
    }
  }
  for (const Key& k : keys) {
    const std::string name = k.name.empty() ? "" : " " + k.name;
    // A key of notes that points at notes fails this test and is told below as a key of notes,
    // since it stays on old_notes with the table that holds it.
    if (db::EqualsNoCase(k.pk_table, kCurrentTable) &&
        !db::EqualsNoCase(k.fk_table, kCurrentTable)) {
      out.push_back({"foreign_key_to_notes",
                     "The foreign key" + name + " of table " + k.fk_table + " (" +
                         Join(k.fk_columns) + ") points at notes (" + Join(k.pk_columns) +
                         "); after the convert it points at old_notes. Recreate it to point "
                         "at notes" +
                         kAfter,
                     k.name.empty() ? k.fk_table : k.name});
    } else {
      out.push_back({"foreign_key_of_notes",
                     "The foreign key" + name + " of notes (" + Join(k.fk_columns) + ") to " +
                         k.pk_table + " (" + Join(k.pk_columns) +
                         ") stays on old_notes: the new notes has "
                         "none. Recreate it on notes" +
                         kAfter,
                     k.name});
    }
  }
}

void PermissionsLeftBehind(db::Connection& conn, const db::Value& notes,
                           std::vector<LeftBehind>& out) {
  // One finding for each pair of grantee and privilege, identified by both: a user granted SELECT
  // and INSERT gives two.
  for (const auto& p :
       Read(conn, db::adSchemaTablePrivileges, {notes}, {"GRANTEE", "PRIVILEGE_TYPE"})) {
    out.push_back({"permission",
                   "The permission " + TextOf(p[1]) + " on notes granted to " + TextOf(p[0]) +
                       " stays with old_notes. Grant it again on notes" + kAfter,
                   TextOf(p[0]) + " " + TextOf(p[1])});
  }
}

}  // namespace

// An empty list has several meanings: there is no notes, it has no NoteText, it is converted
// already, or nothing would stay behind. Callers that need to tell these apart must look for
// themselves. A catalog that cannot be read is never reported as an empty list.
std::vector<LeftBehind> WhatStaysBehind(db::Connection& conn) {
  std::vector<LeftBehind> out;
  const db::Value notes = db::Value::Text(kCurrentTable);
  try {
    std::string why_not;
    const std::optional<std::string> type = ObjectType(conn, kCurrentTable, why_not);
    // Joins the path of the other catalog errors, so that the handler below words them all the
    // same way. Only the description is used there, not the number 0.
    if (!type) throw db::Error(0, why_not);
    if (type->empty()) return out;

    // ColumnPropertiesLeftBehind relies on the order of these five names.
    const auto columns =
        Read(conn, db::adSchemaColumns, {notes},
             {"COLUMN_NAME", "COLUMN_HASDEFAULT", "COLUMN_DEFAULT", "DATA_TYPE", "IS_IDENTITY"});
    std::vector<std::string> extra;
    const bool has_body = std::any_of(columns.begin(), columns.end(), [](const auto& c) {
      return db::EqualsNoCase(TextOf(c[0]), kNoteText);
    });
    if (!has_body) return {};  // a convert stops at once
    for (const auto& c : columns) {
      const std::string name = TextOf(c[0]);
      // The type code decides, so a NoteText of this type ends the function even if extra columns
      // were gathered before it in the loop.
      if (db::EqualsNoCase(name, kNoteText) && c[3] == db::Value::Integer(db::adLongVarWChar)) {
        return {};  // converted already: a convert changes nothing
      }
      if (!IsOneOf(name, {kNoteID, kClassID, kTimeStamp, kNoteText})) {
        // The identity is noted here because ColumnPropertiesLeftBehind passes over columns
        // outside the four.
        extra.push_back(name + (IsSet(c[4]) ? " (an identity column)" : ""));
      }
    }
    // Told only where the engine can rename a view; elsewhere the function goes on to the other
    // findings without this one.
    if (*type == "VIEW" && conn.RenamesViews()) {
      out.push_back({"notes_is_view",
                     "notes is a view: a convert copies its rows into a new table notes and "
                     "renames the view to old_notes; the tables it shows stay as they are, and "
                     "new rows go to the new table. Point the view's users at notes, or "
                     "recreate the view" +
                         std::string(kAfter)});
    }

    // The order of these calls is the order in which the findings are told. An error in one of
    // them abandons the rest.
    PrimaryKeyLeftBehind(conn, notes, out);
    IndexesLeftBehind(conn, notes, out);
    TriggersLeftBehind(conn, notes, out);
    ColumnPropertiesLeftBehind(columns, out);
    ChecksLeftBehind(conn, notes, out);
    ForeignKeysLeftBehind(conn, notes, out);
    PermissionsLeftBehind(conn, notes, out);

    if (!extra.empty()) {
      out.push_back(
          {"extra_columns",
           "notes has columns beyond NoteID, ClassID, Time_stamp and NoteText: " + Join(extra) +
               ". A convert does not copy them: their values stay in old_notes only. "
               "Add them to notes and copy their values from old_notes" +
               kAfter});
    }
  } catch (const db::Error& e) {
    // Replaces whatever was gathered so far: a partial list would look complete to its reader.
    return {{"catalog_unknown",
             "The catalog of notes could not be read (" + e.Description() +
                 "): what a convert would leave behind on old_notes (keys, indexes, triggers, "
                 "defaults, constraints, permissions, other columns) is not known."}};
  }
  return out;
}

// adLongVarWChar stands for NTEXT and for NVARCHAR(MAX) alike, so for that code the declared type
// is looked up in the catalog. Other codes go straight to TypeName.
std::string NoteTextTypeName(db::Connection& conn, const char* table, int ado_type) {
  if (ado_type != db::adLongVarWChar) return TypeName(ado_type);
  try {
    std::unique_ptr<db::Recordset> rs =
        conn.OpenSchema(db::adSchemaColumns, {db::Value::Text(table)});
    for (; !rs->Eof(); rs->MoveNext()) {
      if (!db::EqualsNoCase(TextOf(rs->Fields("COLUMN_NAME").GetValue()), kNoteText)) continue;
      // Declared as the engine keeps it: "nvarchar" on a server, the words
      // of the CREATE TABLE on the embedded engine ("NVARCHAR(MAX)").
      std::string declared = db::LowerAscii(TextOf(rs->Fields("TYPE_NAME").GetValue()));
      // Brackets and spaces are dropped so that spellings agree: "[NVARCHAR] (MAX)" becomes
      // "nvarchar(max)", which begins with "nvarchar" as the server's plain name does.
      std::erase_if(declared, [](char c) { return c == '[' || c == ']' || c == ' '; });
      if (declared.starts_with("nvarchar")) return "NVARCHAR(MAX)";
      // NoteText was found with another declared type; no later row can matter.
      break;
    }
  } catch (const db::Error&) {
  }
  // Also the answer when the catalog could not be read or does not list NoteText: the name then
  // follows from the code alone, which makes it "NTEXT".
  return TypeName(ado_type);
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
      // A code without a name here still gives a usable text, with the number in it.
      return "type " + std::to_string(ado_type);
  }
}

// Whether the catalog holds `table`; throws when it cannot be read.
bool TableExists(db::Connection& conn, const char* table) {
  std::string why_not;
  const std::optional<std::string> type = ObjectType(conn, table, why_not);
  // Thrown rather than returned as false, which would say that the table is missing.
  if (!type) throw db::Error(kCatalogUnread, "The catalog could not be read: " + why_not);
  return !type->empty();
}

// Goes over the rows of notes once for two results: the faults among the NoteIDs, and the rows
// whose plain values new_notes would not take. Bodies are not selected, so long notes are not
// fetched. A db::Error from opening or reading goes to the caller.
PlainColumnsScan ScanPlainColumns(db::Connection& conn) {
  PlainColumnsScan s;
  std::int64_t refused = 0;
  std::vector<std::string> first;
  db::Recordset rs;
  rs.Open(std::string("SELECT ") + kNoteID + ", " + kClassID + ", " + kTimeStamp + " FROM " +
              kCurrentTable + " ORDER BY " + kNoteID,
          conn, db::adOpenForwardOnly, db::adLockReadOnly);
  for (; !rs.Eof(); rs.MoveNext()) {
    const db::Value id = rs.Fields(kNoteID).GetValue();
    AddNoteId(s.note_ids, id);
    for (const PlainColumn& t : kNewNotesPlainColumns) {
      // The NoteID already read is used again rather than fetched a second time.
      const db::Value v = t.column == kNoteID ? id : rs.Fields(t.column).GetValue();
      if (t.column == kNoteID && v.IsNull()) continue;  // told as a NoteID fault
      // A null in ClassID or Time_stamp does not pass this test and counts as refused, like a
      // value that the column's type cannot store.
      if (!v.IsNull() && conn.StoresValue(t.type, v)) continue;
      // Each refused row raises the count, but only the first kFirstNamed are put into words,
      // which bounds the text for a table full of them.
      if (refused++ < static_cast<std::int64_t>(kFirstNamed)) {
        first.push_back(std::string(t.column) + " " + ValueText(v) +
                        (t.column == kNoteID ? "" : " (NoteID " + ValueText(id) + ")"));
      }
      // Ends the look at this row after its first refused column, so `refused` counts rows and not
      // values.
      break;
    }
  }
  rs.Close();
  // Called once, after the last AddNoteId, to complete what was gathered row by row.
  FinishNoteIds(s.note_ids);
  if (refused > 0) s.refused = std::to_string(refused) + " rows hold " + TextList(first, refused);
  return s;
}

}  // namespace qel::engine
